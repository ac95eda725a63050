-- The built-in engine runs inside the server and takes no part in ACP
-- handshakes, so its approval modes are stored here instead of learned.
UPDATE agent_metadata
SET available_modes = '{"current_mode_id":"default","available_modes":[{"id":"default","name":"Default"},{"id":"auto_edit","name":"Auto Edit"},{"id":"yolo","name":"YOLO"}]}',
    config_options = '{"config_options":[{"id":"mode","name":"Mode","category":"mode","type":"select","current_value":"default","options":[{"value":"default","name":"Default"},{"value":"auto_edit","name":"Auto Edit"},{"value":"yolo","name":"YOLO"}]}]}',
    updated_at = CAST(round(unixepoch('now', 'subsec') * 1000) AS INTEGER)
WHERE agent_type = 'kalvexng' AND agent_source = 'internal';
