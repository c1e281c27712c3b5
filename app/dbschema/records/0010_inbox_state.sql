-- The inbox's items by state and snooze time, so that the unread count reads this index alone
-- rather than each item's row.
CREATE INDEX records_record_inbox ON records_record (server, source, kind, parent, state, due) WHERE kind = 'inbox';
