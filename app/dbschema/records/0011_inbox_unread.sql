-- The inbox's unread items counted by server, kept by the copy's writes in the transaction of
-- each write beside the rows they write, so that a page or the summary reads one row rather than
-- counting every unread item. An item counts while its row is the chat feed's inbox item (parent
-- '') in state 1, unread; a snoozed item whose time has come is counted apart, from the inbox
-- index.
CREATE TABLE records_inbox_unread (
  server TEXT PRIMARY KEY,
  unread INTEGER NOT NULL
);

INSERT INTO records_inbox_unread (server, unread)
  SELECT server, COUNT(*) FROM records_record
  WHERE source = 'chat' AND kind = 'inbox' AND parent = '' AND state = 1 GROUP BY server;
