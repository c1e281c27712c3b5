-- The inbox's unread items counted by server as their rows are written, in the transaction of the
-- write, so that a page or the summary reads one row rather than counting every unread item. An
-- item counts while its row is the chat feed's inbox item (parent '') in state 1, unread; a
-- snoozed item whose time has come is counted apart, from the inbox index.
CREATE TABLE records_inbox_unread (
  server TEXT PRIMARY KEY,
  unread INTEGER NOT NULL
);

INSERT INTO records_inbox_unread (server, unread)
  SELECT server, COUNT(*) FROM records_record
  WHERE source = 'chat' AND kind = 'inbox' AND parent = '' AND state = 1 GROUP BY server;

CREATE TRIGGER records_inbox_unread_put AFTER INSERT ON records_record
  WHEN new.source = 'chat' AND new.kind = 'inbox' AND new.parent = '' AND new.state = 1
BEGIN
  INSERT INTO records_inbox_unread (server, unread) VALUES (new.server, 1)
    ON CONFLICT (server) DO UPDATE SET unread = unread + 1;
END;

CREATE TRIGGER records_inbox_unread_drop AFTER DELETE ON records_record
  WHEN old.source = 'chat' AND old.kind = 'inbox' AND old.parent = '' AND old.state = 1
BEGIN
  UPDATE records_inbox_unread SET unread = unread - 1 WHERE server = old.server;
END;

-- A write of a row in place (an upsert's update among them) counts only when the row leaves the
-- unread items or comes among them.
CREATE TRIGGER records_inbox_unread_left AFTER UPDATE OF server, source, kind, parent, state
  ON records_record
  WHEN old.source = 'chat' AND old.kind = 'inbox' AND old.parent = '' AND old.state = 1
    AND NOT (new.source = 'chat' AND new.kind = 'inbox' AND new.parent = '' AND new.state = 1
             AND new.server = old.server)
BEGIN
  UPDATE records_inbox_unread SET unread = unread - 1 WHERE server = old.server;
END;

CREATE TRIGGER records_inbox_unread_came AFTER UPDATE OF server, source, kind, parent, state
  ON records_record
  WHEN new.source = 'chat' AND new.kind = 'inbox' AND new.parent = '' AND new.state = 1
    AND NOT (old.source = 'chat' AND old.kind = 'inbox' AND old.parent = '' AND old.state = 1
             AND old.server = new.server)
BEGIN
  INSERT INTO records_inbox_unread (server, unread) VALUES (new.server, 1)
    ON CONFLICT (server) DO UPDATE SET unread = unread + 1;
END;
