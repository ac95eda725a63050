-- A conversation shows the assistant's current name and avatar; only the
-- settings that shape its runs stay frozen.
ALTER TABLE conversation_assistant_snapshots DROP COLUMN assistant_name;
ALTER TABLE conversation_assistant_snapshots DROP COLUMN assistant_avatar_type;
ALTER TABLE conversation_assistant_snapshots DROP COLUMN assistant_avatar_value;
