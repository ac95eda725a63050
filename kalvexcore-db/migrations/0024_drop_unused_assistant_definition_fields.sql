-- Rules live in files, never inline: assistants the user made or that were
-- generated keep their text in a rule file named by the reference (their
-- assistant id when none is set); built-in ones read theirs from assets.
UPDATE assistant_definitions
SET rule_resource_type = 'user_file',
    rule_resource_ref = COALESCE(NULLIF(rule_resource_ref, ''), assistant_id)
WHERE rule_resource_type = 'inline' AND source IN ('user', 'generated');

UPDATE assistant_definitions
SET rule_resource_type = 'none',
    rule_resource_ref = NULL
WHERE rule_resource_type = 'inline';

ALTER TABLE assistant_definitions DROP COLUMN rule_inline_content;
ALTER TABLE assistant_definitions DROP COLUMN source_version;
ALTER TABLE assistant_definitions DROP COLUMN source_hash;
