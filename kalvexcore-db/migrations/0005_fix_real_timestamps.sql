-- Earlier writers stored some conversation times as REAL. Readers decode
-- time columns as 64-bit integers, so the fraction is dropped.
UPDATE conversations SET created_at = CAST(created_at AS INTEGER) WHERE typeof(created_at) = 'real';
UPDATE conversations SET updated_at = CAST(updated_at AS INTEGER) WHERE typeof(updated_at) = 'real';
