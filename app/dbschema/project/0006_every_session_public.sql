-- Every session of a subject is public.
UPDATE project_session_meta SET visibility = 4 WHERE visibility <> 4;
