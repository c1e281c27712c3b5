-- The folder registrations are gone: projects are the account's now.
DROP INDEX IF EXISTS project_project_list;

DROP TABLE IF EXISTS project_project;
