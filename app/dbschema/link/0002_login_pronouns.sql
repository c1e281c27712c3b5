-- The signed-in account's pronouns, by the number of the enumeration; 0 while it names none.
ALTER TABLE link_login ADD COLUMN pronouns INTEGER NOT NULL DEFAULT 0;
