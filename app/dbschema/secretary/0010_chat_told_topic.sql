-- The group topic of a told reply request (0 in a chat of two), so the turn's end marks it.
ALTER TABLE secretary_chat_told ADD COLUMN topic INTEGER NOT NULL DEFAULT 0;
