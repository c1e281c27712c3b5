ALTER TABLE session_message ADD COLUMN author_account_id TEXT;
