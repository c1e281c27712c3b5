-- Forget how far requests were acknowledged: the next upload sends them all again.
DELETE FROM session_upload WHERE kind = 'reqseq';
