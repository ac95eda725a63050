-- A provider base URL may be the complete endpoint rather than a base.
ALTER TABLE providers ADD COLUMN is_full_url INTEGER NOT NULL DEFAULT 0;
