-- A platform's update is kept from the moment its delivery is confirmed to
-- the platform until the channel core has handled it, so a stop or a crash in
-- between loses nothing; a handled row stays for a while longer, so an update
-- the platform sends again after a crash is known by its key.
CREATE TABLE IF NOT EXISTS channel_inbound_updates (
    platform TEXT NOT NULL,
    update_key TEXT NOT NULL,
    message TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    handled_at INTEGER,
    PRIMARY KEY (platform, update_key)
);
CREATE INDEX IF NOT EXISTS idx_channel_inbound_updates_handled ON channel_inbound_updates(handled_at);

-- Pairing codes are replaced and looked up by their user, not found by a scan
-- of every pending code.
CREATE INDEX IF NOT EXISTS idx_pairing_codes_user ON assistant_pairing_codes(platform_user_id, platform_type, status);
