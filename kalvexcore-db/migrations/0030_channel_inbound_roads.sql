-- Who holds a kept update's road and when it may be tried again. road_by names
-- the process whose road is under way on the row (none: no road is); the start
-- of a later process counts a road one that died left behind (open_roads) and
-- frees it, while a road a normal stop ended, or one of a process that stopped
-- normally, counts for nothing. not_before is the time before which no road is
-- begun for it (the platform asked for a long wait). shown_id is the platform's
-- id of the message the chat already shows for it, so a restart completes that
-- message instead of sending a second one.
ALTER TABLE channel_inbound_updates ADD COLUMN road_by TEXT;
ALTER TABLE channel_inbound_updates ADD COLUMN not_before INTEGER;
ALTER TABLE channel_inbound_updates ADD COLUMN shown_id TEXT;
