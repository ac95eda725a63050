-- Launch commands of three agents changed names upstream. Only rows that
-- still carry the earlier command and binary name are changed, so a command
-- the user edited stays as it is.
UPDATE agent_metadata
SET command = 'qodercli',
    agent_source_info = json_set(agent_source_info, '$.binary_name', 'qodercli'),
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '1e4afc51'
  AND command = 'qoder'
  AND CASE WHEN json_valid(agent_source_info) THEN json_extract(agent_source_info, '$.binary_name') = 'qoder' ELSE 0 END;

UPDATE agent_metadata
SET command = 'vibe-acp',
    agent_source_info = json_set(agent_source_info, '$.binary_name', 'vibe-acp'),
    args = '[]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '65d0f5b2'
  AND command = 'vibe'
  AND args = '[]'
  AND CASE WHEN json_valid(agent_source_info) THEN json_extract(agent_source_info, '$.binary_name') = 'vibe' ELSE 0 END;

UPDATE agent_metadata
SET command = 'kiro-cli-chat',
    agent_source_info = json_set(agent_source_info, '$.binary_name', 'kiro-cli-chat'),
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'e044000d'
  AND command = 'kiro'
  AND CASE WHEN json_valid(agent_source_info) THEN json_extract(agent_source_info, '$.binary_name') = 'kiro' ELSE 0 END;

-- Handshake answers of agents whose first ACP initialize is slow or needs a
-- login before it answers. Stored in snake_case like every catalogue column
-- (the inner keys of "_meta" stay as the agent sends them); the next real
-- handshake overwrites them. Rows that already know their capabilities are
-- left alone.

-- Qoder
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"session_capabilities":{"list":true,"resume":true,"close":false,"fork":false}}',
    auth_methods = '[{"id":"qodercli-login","name":"Log in with Qoder","description":"Run the login command in a terminal and follow the browser sign-in","type":"terminal","_meta":{"terminal-auth":{"command":"qodercli","args":["login"],"label":"Qoder login"}}},{"id":"qoder-personal-access-token","name":"Personal access token","description":"Use a personal access token from the Qoder account settings","type":"env_var","vars":[{"name":"QODER_PERSONAL_ACCESS_TOKEN","label":"Personal access token","secret":true}]}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '1e4afc51' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Qwen
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"mcp_capabilities":{"http":false,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[{"id":"openai","name":"Use OpenAI API key","description":"Requires setting the OPENAI_API_KEY environment variable"},{"id":"qwen-oauth","name":"Qwen OAuth","description":"OAuth authentication for Qwen models with free daily requests"}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '26a946ed' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Copilot
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"session_capabilities":{"list":true,"resume":true,"close":false,"fork":false}}',
    auth_methods = '[{"id":"copilot-login","name":"Log in with GitHub","description":"Run the login command in a terminal to authorize Copilot","type":"terminal","_meta":{"terminal-auth":{"command":"copilot","args":["login"],"label":"Copilot login"}}}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '3cd9d436' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Goose
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":false,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[{"id":"goose-provider","name":"Configure provider","description":"Choose and configure an LLM provider in a terminal","type":"terminal","_meta":{"terminal-auth":{"command":"goose","args":["configure"],"label":"Goose configure"}}}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '600c6601' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Vibe
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":false,"prompt_capabilities":{"image":false,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":false,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '65d0f5b2' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- CodeBuddy
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"session_capabilities":{"list":false,"resume":true,"close":false,"fork":false},"_meta":{"codebuddy.ai":{"promptQueueing":true}}}',
    auth_methods = '[{"id":"iOA","name":"iOA","description":"Sign in with the iOA corporate account"},{"id":"external","name":"External account","description":"Sign in with an external account"},{"id":"internal","name":"Internal account","description":"Sign in with an internal account"},{"id":"selfhosted","name":"Self-hosted","description":"Sign in to a self-hosted deployment"}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '8b20fd41' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Droid
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[{"id":"device-pairing","name":"Device pairing","description":"Pair this device with the Factory account in a browser"},{"id":"factory-api-key","name":"Factory API key","description":"Use an API key from the Factory settings","type":"env_var","vars":[{"name":"FACTORY_API_KEY","label":"API key","secret":true}]}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'da386544' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Kiro
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":false},"mcp_capabilities":{"http":false,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[{"id":"kiro-login","name":"Log in to Kiro","description":"Run the login command in a terminal","type":"terminal","_meta":{"terminal-auth":{"command":"kiro-cli","args":["login"],"label":"Kiro login"}}}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'e044000d' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Kimi
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":false},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[{"id":"login","name":"Log in","description":"Run the login command in a terminal","type":"terminal","_meta":{"terminal-auth":{"command":"kimi","args":["login"],"label":"Kimi login"}}}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'e241c49c' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Auggie
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":false,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":false,"sse":false},"session_capabilities":{"list":false,"resume":false,"close":false,"fork":false}}',
    auth_methods = '[]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'eb895030' AND agent_capabilities IS NULL AND auth_methods IS NULL;
