-- Once, every built-in assistant except the butler starts out switched off,
-- in both places that hold the flag so that they keep agreeing.
UPDATE assistant_overlays
SET enabled = CASE
        WHEN (SELECT d.source_ref FROM assistant_definitions AS d
              WHERE d.id = assistant_overlays.assistant_definition_id) = 'kalvexcore-assistant' THEN 1
        ELSE 0
    END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE assistant_definition_id IN (SELECT id FROM assistant_definitions WHERE source = 'builtin');

UPDATE assistant_overrides
SET enabled = CASE
        WHEN assistant_id IN (SELECT assistant_id FROM assistant_definitions
                              WHERE source = 'builtin' AND source_ref = 'kalvexcore-assistant') THEN 1
        ELSE 0
    END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE assistant_id IN (SELECT assistant_id FROM assistant_definitions WHERE source = 'builtin');
