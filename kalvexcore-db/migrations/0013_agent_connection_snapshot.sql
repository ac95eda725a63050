-- Everything that referred to an agent by back-end name or agent type now
-- refers to one concrete agent_metadata row by its id. Candidates are ranked
-- the same way everywhere: source 'builtin' first, 'internal' second, any
-- other source last, then sort_order, then name.

-- 1. Snapshot of the latest availability check, and the user's overrides.
ALTER TABLE agent_metadata ADD COLUMN last_check_status TEXT;
ALTER TABLE agent_metadata ADD COLUMN last_check_kind TEXT;
ALTER TABLE agent_metadata ADD COLUMN last_check_error_code TEXT;
ALTER TABLE agent_metadata ADD COLUMN last_check_error_message TEXT;
ALTER TABLE agent_metadata ADD COLUMN last_check_guidance TEXT;
ALTER TABLE agent_metadata ADD COLUMN last_check_latency_ms INTEGER;
ALTER TABLE agent_metadata ADD COLUMN last_check_at INTEGER;
ALTER TABLE agent_metadata ADD COLUMN last_success_at INTEGER;
ALTER TABLE agent_metadata ADD COLUMN last_failure_at INTEGER;
ALTER TABLE agent_metadata ADD COLUMN command_override TEXT;
ALTER TABLE agent_metadata ADD COLUMN env_override TEXT;

-- 2. Assistant columns are named after what they hold now.
ALTER TABLE assistant_definitions RENAME COLUMN definition_id TO id;
ALTER TABLE assistant_definitions RENAME COLUMN assistant_key TO assistant_id;
ALTER TABLE assistant_definitions RENAME COLUMN agent_backend TO agent_id;
ALTER TABLE assistant_overlays RENAME COLUMN definition_id TO assistant_definition_id;
ALTER TABLE assistant_overlays RENAME COLUMN agent_backend_override TO agent_id_override;
ALTER TABLE assistant_preferences RENAME COLUMN definition_id TO assistant_definition_id;
ALTER TABLE conversation_assistant_snapshots RENAME COLUMN assistant_key TO assistant_id;
ALTER TABLE conversation_assistant_snapshots RENAME COLUMN agent_backend TO agent_id;
DROP INDEX IF EXISTS idx_assistant_definitions_agent_backend;
DROP INDEX IF EXISTS idx_assistant_definitions_assistant_key;
DROP INDEX IF EXISTS idx_assistant_overlays_agent_backend_override;
DROP INDEX IF EXISTS idx_conversation_assistant_snapshots_agent_backend;

-- 3. Agent references become agent ids: an id match, else the best row of
-- that back end, else the best row of that agent type, else unchanged.
UPDATE assistant_definitions
SET agent_id = COALESCE(
    (SELECT a.id FROM agent_metadata AS a
     WHERE assistant_definitions.source = 'generated' AND a.id = assistant_definitions.source_ref),
    (SELECT a.id FROM agent_metadata AS a WHERE a.id = assistant_definitions.agent_id),
    (SELECT a.id FROM agent_metadata AS a WHERE a.backend = assistant_definitions.agent_id
     ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
     LIMIT 1),
    (SELECT a.id FROM agent_metadata AS a WHERE a.agent_type = assistant_definitions.agent_id
     ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
     LIMIT 1),
    assistant_definitions.agent_id);

UPDATE assistant_overlays
SET agent_id_override = COALESCE(
    (SELECT a.id FROM agent_metadata AS a WHERE a.id = assistant_overlays.agent_id_override),
    (SELECT a.id FROM agent_metadata AS a WHERE a.backend = assistant_overlays.agent_id_override
     ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
     LIMIT 1),
    (SELECT a.id FROM agent_metadata AS a WHERE a.agent_type = assistant_overlays.agent_id_override
     ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
     LIMIT 1),
    assistant_overlays.agent_id_override)
WHERE agent_id_override IS NOT NULL;

UPDATE conversation_assistant_snapshots
SET agent_id = COALESCE(
    (SELECT a.id FROM agent_metadata AS a WHERE a.id = conversation_assistant_snapshots.agent_id),
    (SELECT a.id FROM agent_metadata AS a WHERE a.backend = conversation_assistant_snapshots.agent_id
     ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
     LIMIT 1),
    (SELECT a.id FROM agent_metadata AS a WHERE a.agent_type = conversation_assistant_snapshots.agent_id
     ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
     LIMIT 1),
    conversation_assistant_snapshots.agent_id);

CREATE INDEX IF NOT EXISTS idx_assistant_definitions_agent_id ON assistant_definitions(agent_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assistant_definitions_assistant_id ON assistant_definitions(assistant_id);
CREATE INDEX IF NOT EXISTS idx_assistant_overlays_agent_id_override ON assistant_overlays(agent_id_override) WHERE agent_id_override IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_conversation_assistant_snapshots_agent_id ON conversation_assistant_snapshots(agent_id);

-- 4. ACP sessions keep only the agent id.
CREATE TABLE _acp_session_new (
    conversation_id TEXT PRIMARY KEY,
    agent_source TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    session_id TEXT,
    session_status TEXT NOT NULL DEFAULT 'idle',
    session_config TEXT NOT NULL DEFAULT '{}',
    last_active_at INTEGER,
    suspended_at INTEGER
);
INSERT OR IGNORE INTO _acp_session_new (conversation_id, agent_source, agent_id, session_id, session_status, session_config, last_active_at, suspended_at)
SELECT s.conversation_id,
       s.agent_source,
       CASE WHEN s.agent_id <> '' THEN s.agent_id
            ELSE COALESCE((SELECT a.id FROM agent_metadata AS a
                           WHERE a.id = s.agent_backend OR a.backend = s.agent_backend OR a.agent_type = s.agent_backend
                           ORDER BY CASE WHEN a.agent_source = 'builtin' THEN 0 ELSE 1 END, a.sort_order, a.id
                           LIMIT 1), '')
       END,
       s.session_id,
       s.session_status,
       s.session_config,
       s.last_active_at,
       s.suspended_at
FROM acp_session AS s;
ALTER TABLE acp_session RENAME TO _acp_session_old;
ALTER TABLE _acp_session_new RENAME TO acp_session;
DROP TABLE _acp_session_old;
CREATE INDEX IF NOT EXISTS idx_acp_session_status ON acp_session(session_status);
CREATE INDEX IF NOT EXISTS idx_acp_session_suspended ON acp_session(session_status, suspended_at) WHERE session_status = 'suspended';
CREATE INDEX IF NOT EXISTS idx_acp_session_agent_id ON acp_session(agent_id);

-- 5. The legacy assistant tables lose the preset agent type.
CREATE TABLE _assistants_new (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    avatar TEXT,
    enabled_skills TEXT,
    custom_skill_names TEXT,
    disabled_builtin_skills TEXT,
    prompts TEXT,
    models TEXT,
    name_i18n TEXT,
    description_i18n TEXT,
    prompts_i18n TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _assistants_new (id, name, description, avatar, enabled_skills, custom_skill_names, disabled_builtin_skills, prompts, models, name_i18n, description_i18n, prompts_i18n, created_at, updated_at)
SELECT id, name, description, avatar, enabled_skills, custom_skill_names, disabled_builtin_skills, prompts, models, name_i18n, description_i18n, prompts_i18n, created_at, updated_at
FROM assistants;
ALTER TABLE assistants RENAME TO _assistants_old;
ALTER TABLE _assistants_new RENAME TO assistants;
DROP TABLE _assistants_old;
CREATE INDEX IF NOT EXISTS idx_assistants_updated_at ON assistants(updated_at DESC);

CREATE TABLE _assistant_overrides_new (
    assistant_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    last_used_at INTEGER,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _assistant_overrides_new (assistant_id, enabled, sort_order, last_used_at, updated_at)
SELECT assistant_id, enabled, sort_order, last_used_at, updated_at
FROM assistant_overrides;
ALTER TABLE assistant_overrides RENAME TO _assistant_overrides_old;
ALTER TABLE _assistant_overrides_new RENAME TO assistant_overrides;
DROP TABLE _assistant_overrides_old;

-- 6. Every agent that a scheduled job runs on gets its generated assistant.
WITH job_agent_ids(agent_id) AS (
    SELECT TRIM(s.agent_id)
    FROM cron_jobs AS j JOIN acp_session AS s ON s.conversation_id = j.conversation_id
    WHERE TRIM(s.agent_id) <> ''
    UNION
    SELECT TRIM(CASE WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.agent_id') END)
    FROM cron_jobs AS j JOIN conversations AS c ON c.id = j.conversation_id
    WHERE TRIM(CASE WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.agent_id') END) <> ''
    UNION
    SELECT (SELECT a.id FROM agent_metadata AS a
            WHERE a.id = j.agent_type OR a.backend = j.agent_type OR (j.agent_type <> 'acp' AND a.agent_type = j.agent_type)
            ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
            LIMIT 1)
    FROM cron_jobs AS j
)
INSERT OR IGNORE INTO assistant_definitions (
    id, assistant_id, source, owner_type, source_ref, name, name_i18n, description, description_i18n,
    avatar_type, avatar_value, agent_id, rule_resource_type, rule_resource_ref, recommended_prompts,
    recommended_prompts_i18n, default_model_mode, default_model_value, default_permission_mode,
    default_permission_value, default_skills_mode, default_skill_ids, custom_skill_names,
    default_disabled_builtin_skill_ids, default_mcps_mode, default_mcp_ids, created_at, updated_at, deleted_at
)
SELECT 'asstdef_generated_' || a.id,
       'bare:' || a.id,
       'generated',
       'system',
       a.id,
       a.name,
       '{}',
       a.description,
       '{}',
       CASE WHEN TRIM(COALESCE(a.icon, '')) <> '' THEN 'emoji' ELSE 'none' END,
       CASE WHEN TRIM(COALESCE(a.icon, '')) <> '' THEN TRIM(a.icon) END,
       a.id,
       'none',
       NULL,
       '[]',
       '{}',
       'auto', NULL,
       'auto', NULL,
       'auto', '[]', '[]', '[]',
       'auto', '[]',
       a.created_at,
       a.updated_at,
       NULL
FROM agent_metadata AS a
WHERE a.id IN (SELECT agent_id FROM job_agent_ids WHERE agent_id IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM assistant_definitions AS d WHERE d.source = 'generated' AND d.source_ref = a.id);

-- 7. The agent configuration of scheduled jobs: a built-in engine job names
-- its provider model; fields that the assistant now carries are removed.
UPDATE cron_jobs
SET agent_config = json_set(agent_config, '$.model', json_object(
    'provider_id', json_extract(agent_config, '$.backend'),
    'model', COALESCE(NULLIF(TRIM(json_extract(agent_config, '$.model_id')), ''), 'default'),
    'use_model', json(agent_config -> '$.model_id')))
WHERE agent_type = 'kalvexng'
  AND CASE WHEN json_valid(agent_config) THEN json_type(agent_config) = 'object' AND TRIM(COALESCE(json_extract(agent_config, '$.backend'), '')) <> '' ELSE 0 END;

UPDATE cron_jobs
SET agent_config = json_remove(agent_config, '$.backend', '$.custom_agent_id', '$.preset_agent_type', '$.is_preset', '$.cli_path')
WHERE CASE WHEN json_valid(agent_config) THEN json_type(agent_config) = 'object' ELSE 0 END;

-- 8. Jobs run an assistant: the one their conversation was created from,
-- else the best assistant of the agent the job ran on.
CREATE TEMP TABLE _cron_job_agent AS
SELECT j.id AS job_id,
       j.conversation_id AS conversation_id,
       COALESCE(
           (SELECT NULLIF(TRIM(s.agent_id), '') FROM acp_session AS s WHERE s.conversation_id = j.conversation_id),
           (SELECT NULLIF(TRIM(CASE WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.agent_id') END), '')
            FROM conversations AS c WHERE c.id = j.conversation_id),
           (SELECT a.id FROM agent_metadata AS a
            WHERE a.id = j.agent_type OR a.backend = j.agent_type OR (j.agent_type <> 'acp' AND a.agent_type = j.agent_type)
            ORDER BY CASE a.agent_source WHEN 'builtin' THEN 0 WHEN 'internal' THEN 1 ELSE 2 END, a.sort_order, a.name
            LIMIT 1),
           j.agent_type) AS agent_id
FROM cron_jobs AS j;

CREATE TEMP TABLE _cron_job_assistant AS
SELECT ja.job_id AS job_id,
       COALESCE(
           (SELECT snap.assistant_id FROM conversation_assistant_snapshots AS snap
            WHERE snap.conversation_id = ja.conversation_id),
           (SELECT d.assistant_id FROM assistant_definitions AS d
            WHERE d.deleted_at IS NULL AND d.agent_id = ja.agent_id
            ORDER BY CASE d.source WHEN 'builtin' THEN 0 WHEN 'generated' THEN 1 ELSE 2 END, d.name
            LIMIT 1)) AS assistant_id
FROM _cron_job_agent AS ja;

UPDATE cron_jobs
SET agent_config = json_set(COALESCE(cron_jobs.agent_config, '{}'), '$.assistant_id', ca.assistant_id)
FROM _cron_job_assistant AS ca
WHERE ca.job_id = cron_jobs.id
  AND ca.assistant_id IS NOT NULL
  AND CASE WHEN cron_jobs.agent_config IS NULL THEN 1
           WHEN json_valid(cron_jobs.agent_config) THEN json_type(cron_jobs.agent_config) = 'object'
                AND TRIM(COALESCE(json_extract(cron_jobs.agent_config, '$.assistant_id'), '')) = ''
           ELSE 0 END;

DROP TABLE _cron_job_assistant;
DROP TABLE _cron_job_agent;

-- 9. Jobs that cannot be repaired are switched off with a reason rather
-- than failing the upgrade.
UPDATE cron_jobs
SET enabled = 0,
    last_status = 'error',
    last_error = 'invalid agent_config JSON during cron assistant-first migration'
WHERE agent_config IS NOT NULL AND NOT json_valid(agent_config);

UPDATE cron_jobs
SET enabled = 0,
    last_status = 'error',
    last_error = 'assistant_id could not be recovered during cron assistant-first migration'
WHERE CASE WHEN agent_config IS NULL THEN 1
           WHEN json_valid(agent_config) THEN
                TRIM(COALESCE(CASE WHEN json_type(agent_config) = 'object' THEN json_extract(agent_config, '$.assistant_id') END, '')) = ''
           ELSE 0 END;

-- 10. The job's agent type is no longer stored: it follows from the assistant.
DROP INDEX IF EXISTS idx_cron_jobs_agent_type;
CREATE TABLE _cron_jobs_new (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    schedule_kind TEXT NOT NULL CHECK (schedule_kind IN ('at', 'every', 'cron')),
    schedule_value TEXT NOT NULL,
    schedule_tz TEXT,
    schedule_description TEXT,
    payload_message TEXT NOT NULL,
    execution_mode TEXT NOT NULL DEFAULT 'existing' CHECK (execution_mode IN ('existing', 'new_conversation')),
    agent_config TEXT,
    conversation_id TEXT NOT NULL,
    conversation_title TEXT,
    created_by TEXT NOT NULL CHECK (created_by IN ('user', 'agent')),
    skill_content TEXT,
    description TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    next_run_at INTEGER,
    last_run_at INTEGER,
    last_status TEXT CHECK (last_status IN ('ok', 'error', 'skipped', 'missed')),
    last_error TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3
);
INSERT OR IGNORE INTO _cron_jobs_new (id, name, enabled, schedule_kind, schedule_value, schedule_tz, schedule_description, payload_message, execution_mode, agent_config, conversation_id, conversation_title, created_by, skill_content, description, created_at, updated_at, next_run_at, last_run_at, last_status, last_error, run_count, retry_count, max_retries)
SELECT id, name, enabled, schedule_kind, schedule_value, schedule_tz, schedule_description, payload_message, execution_mode, agent_config, conversation_id, conversation_title, created_by, skill_content, description, created_at, updated_at, next_run_at, last_run_at, last_status, last_error, run_count, retry_count, max_retries
FROM cron_jobs;
ALTER TABLE cron_jobs RENAME TO _cron_jobs_old;
ALTER TABLE _cron_jobs_new RENAME TO cron_jobs;
DROP TABLE _cron_jobs_old;
CREATE INDEX IF NOT EXISTS idx_cron_jobs_conversation ON cron_jobs(conversation_id);
CREATE INDEX IF NOT EXISTS idx_cron_jobs_next_run ON cron_jobs(next_run_at) WHERE enabled = 1;
