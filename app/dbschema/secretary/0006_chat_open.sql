-- Whether the secretary's turn on a told message may still run, so its end can mark it read.
ALTER TABLE secretary_chat_told ADD COLUMN open INTEGER NOT NULL DEFAULT 0;
