-- How many starts handed a kept update on: one whose handling ends the process,
-- or that no plugin ever answers, is given up after a few instead of being
-- handed on at every start.
ALTER TABLE channel_inbound_updates ADD COLUMN hand_ons INTEGER NOT NULL DEFAULT 0;
