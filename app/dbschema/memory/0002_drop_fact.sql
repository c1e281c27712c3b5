-- Nothing reads or writes the facts table.
DROP TABLE IF EXISTS memory_fact;
