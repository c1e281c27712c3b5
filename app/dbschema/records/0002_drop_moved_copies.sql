-- Session metas and the devices' sessions and projects come by the session feed now.
DELETE FROM records_record WHERE source = 'project' AND kind = 'session_meta' OR source = 'devices' AND kind IN ('session', 'project');
