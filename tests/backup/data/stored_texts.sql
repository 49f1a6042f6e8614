-- Stored programs whose bodies keep empty lines, comments of every kind, trailing blanks and
-- characters outside the BMP; loaded with `mysql --comments`, which sends them as written.
CREATE DATABASE stored_texts CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
USE stored_texts;

-- Table definitions keep 4-byte characters only where the server's dictionary can hold them.
CREATE TABLE notes (
  id INT PRIMARY KEY,
  mood ENUM('calm', '😀') NOT NULL DEFAULT '😀' COMMENT 'mood 😀',
  note VARCHAR(60) DEFAULT 'new 😀' COMMENT 'a 😀 note'
) COMMENT 'notes 😀';

DELIMITER ;;
CREATE PROCEDURE add_note(IN n VARCHAR(40))
BEGIN

  -- a line comment; with 'a quote' and a \ backslash   
  # a hash comment; "too" ;;
  /* a block comment;
     over lines; \! not a command */
  /*!100000 SET @added = 1 */;	  
  INSERT INTO notes (id, note) VALUES (1, CONCAT(n, ' 😀')); -- after a statement

END;;
CREATE FUNCTION shout(s VARCHAR(40)) RETURNS VARCHAR(60) DETERMINISTIC
BEGIN
  -- empty lines follow


  RETURN CONCAT(UPPER(s), '! 😀'); # trailing blanks    
END;;
CREATE TRIGGER notes_mark BEFORE INSERT ON notes FOR EACH ROW
BEGIN
  --	a comment after a tab
  
  SET NEW.note = CONCAT(NEW.note, /* inline; */ ' ✓');  
END;;
CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO
BEGIN
  # nothing old stays

  DELETE FROM notes WHERE id < 0; -- old ones   
END;;
DELIMITER ;
CREATE VIEW note_view AS SELECT id, /* the note */ note, '😀' AS sign -- a sign
FROM notes;
