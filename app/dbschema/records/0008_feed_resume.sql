-- Where a feed's full read stands while it runs.
CREATE TABLE records_feed_resume (
  server TEXT NOT NULL,
  source TEXT NOT NULL,
  resume TEXT NOT NULL,
  PRIMARY KEY (server, source)
);
