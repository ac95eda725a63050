-- A stable English slug for built-in and internal agents: the key of their
-- localized texts, independent of the display name. At most one row per key.
ALTER TABLE agent_metadata ADD COLUMN internal_key TEXT;

UPDATE agent_metadata
SET internal_key = CASE id
        WHEN '2d23ff1c' THEN 'claude-code'
        WHEN '8e1acf31' THEN 'codex-cli'
        WHEN 'cc126dd5' THEN 'gemini-cli'
        WHEN '26a946ed' THEN 'qwen'
        WHEN '8b20fd41' THEN 'codebuddy'
        WHEN 'da386544' THEN 'droid'
        WHEN '600c6601' THEN 'goose'
        WHEN 'eb895030' THEN 'auggie'
        WHEN 'e241c49c' THEN 'kimi'
        WHEN '53861a53' THEN 'opencode'
        WHEN '3cd9d436' THEN 'copilot'
        WHEN '1e4afc51' THEN 'qoder'
        WHEN '65d0f5b2' THEN 'vibe'
        WHEN 'a0dfb1ec' THEN 'cursor'
        WHEN 'e044000d' THEN 'kiro'
        WHEN '55f3ed1c' THEN 'hermes'
        WHEN '346b0041' THEN 'snow'
        WHEN 'fb1083a5' THEN 'nanobot'
        WHEN 'f9f61666' THEN 'openclaw'
        WHEN '632f31d2' THEN 'kalvex'
    END
WHERE id IN ('2d23ff1c', '8e1acf31', 'cc126dd5', '26a946ed', '8b20fd41', 'da386544', '600c6601',
             'eb895030', 'e241c49c', '53861a53', '3cd9d436', '1e4afc51', '65d0f5b2', 'a0dfb1ec',
             'e044000d', '55f3ed1c', '346b0041', 'fb1083a5', 'f9f61666', '632f31d2');

CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_metadata_internal_key ON agent_metadata(internal_key);
