-- The collab feed is the chat feed: its rows and cursors keep, nothing is read again.
UPDATE records_record SET source = 'chat' WHERE source = 'collab';
UPDATE records_feed SET source = 'chat' WHERE source = 'collab';
UPDATE records_swept SET source = 'chat' WHERE source = 'collab';
