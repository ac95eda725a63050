-- Where each kept update's road stands, so a restart resumes it there instead
-- of starting it over: "received" (kept, nothing done yet), "handed" (its text
-- is stored in the conversation under message_id and its turn was started),
-- "answered" (the turn ended with its answer stored), "sent" (the reply reached
-- the chat; handled_at is set then, or when the update can never be answered).
-- bot names the bot the update came to (none: kept before bots were named), so
-- a kept update waits for its own bot. open_roads counts the roads begun that
-- never reported their end (a kill or a crash while handling it): only those
-- count toward giving it up. hand_ons keeps counting the roads a hand-on of the
-- kept updates began, and a row it never began is never expired.
ALTER TABLE channel_inbound_updates ADD COLUMN bot TEXT;
ALTER TABLE channel_inbound_updates ADD COLUMN state TEXT NOT NULL DEFAULT 'received';
ALTER TABLE channel_inbound_updates ADD COLUMN message_id TEXT;
ALTER TABLE channel_inbound_updates ADD COLUMN conversation_id TEXT;
ALTER TABLE channel_inbound_updates ADD COLUMN open_roads INTEGER NOT NULL DEFAULT 0;
UPDATE channel_inbound_updates SET state = 'sent' WHERE handled_at IS NOT NULL;
