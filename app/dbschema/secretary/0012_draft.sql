-- The secretary's reply drafts, one a place, for the person to send.
CREATE TABLE secretary_draft (
  chat TEXT NOT NULL,
  topic INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  note TEXT,
  reply_wanted INTEGER NOT NULL DEFAULT 0,
  after_seq INTEGER NOT NULL DEFAULT 0,
  request_from INTEGER NOT NULL DEFAULT 0,
  at INTEGER NOT NULL,
  PRIMARY KEY (chat, topic)
);
