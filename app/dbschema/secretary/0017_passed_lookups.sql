-- What was passed on an object, read for each card a pass looks at, and the told rows past their
-- keeping, swept at each card's write: without these each walks every row passed.
CREATE INDEX secretary_passed_object ON secretary_passed (object, kind, version);

CREATE INDEX secretary_passed_told ON secretary_passed (told, at);
