-- The chat messages of reply requests the secretary was told of, so each is told once.
CREATE TABLE secretary_chat_told (
  chat TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (chat, seq)
);
