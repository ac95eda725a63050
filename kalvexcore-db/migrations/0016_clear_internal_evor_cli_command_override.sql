-- The built-in engine is hosted in the server process: it has no command
-- to start, and overrides of one would only confuse the agent catalog.
UPDATE agent_metadata
SET command = NULL,
    command_override = NULL,
    env_override = NULL,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE agent_type = 'kalvexng'
  AND agent_source = 'internal'
  AND (command IS NOT NULL OR command_override IS NOT NULL OR env_override IS NOT NULL);
