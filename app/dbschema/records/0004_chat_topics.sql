-- A chat message's topic is its state, and a group chat's messages are read by topic.
UPDATE records_record SET state = COALESCE(json_extract(body, '$.topic'), 0) WHERE source = 'chat' AND kind = 'message';
CREATE INDEX records_record_topic ON records_record (server, source, parent, state, sort) WHERE kind = 'message';
