"""The README's log table against the code: every message the code logs has its row.

The messages are read from the logger's call sites under src/ (util::log::Debug, Info, Warn
and Error whose first argument is a string literal, adjacent literals joined), so a new line
anywhere in the code needs its row. A row's message column holds the messages in backticks;
one that ends in "..." stands for every message that begins with the text before it. The
level must match as well. Messages made at run time (a helper that picks one of several
texts) are not seen here; their rows are kept by review.

Environment: TRELVIK_SOURCE_DIR (the source tree; default: two folders up).
"""
import os
import re
import unittest

SOURCE = os.environ.get("TRELVIK_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

CALL = re.compile(r'\butil::log::(Debug|Info|Warn|Error)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)[,)]')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def logged_messages(src):
    """(level, message, where) for every logger call with a literal message under src."""
    found = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in CALL.finditer(text):
                message = "".join(LITERAL.findall(m.group(2))).encode().decode("unicode_escape")
                line = text.count("\n", 0, m.start()) + 1
                found.append((m.group(1).upper(), message, f"{os.path.relpath(path, src)}:{line}"))
    return found


def log_table(readme):
    """(level, [backticked texts]) for every row of the table under "## The log"."""
    section = readme.split("\n## The log\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[0] in ("DEBUG", "INFO", "WARN", "ERROR"):
            rows.append((cells[0], re.findall(r"`([^`]+)`", cells[1])))
    return rows


def documented(level, message, rows):
    for row_level, texts in rows:
        if row_level != level:
            continue
        for t in texts:
            if t == message or (t.endswith("...") and message.startswith(t[:-3].rstrip())):
                return True
    return False


class LogTableTest(unittest.TestCase):
    def test_every_logged_message_has_its_row(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            rows = log_table(f.read())
        self.assertTrue(rows, "no log table in README.md")
        messages = logged_messages(os.path.join(SOURCE, "src"))
        self.assertTrue(messages, "no logger call found under src/")
        missing = sorted({f"{level} `{message}` ({where})" for level, message, where in messages
                          if not documented(level, message, rows)})
        self.assertEqual(missing, [], "messages without a row in README.md's log table")

    def test_the_reader_of_call_sites_sees_what_the_code_says(self):
        """The extraction itself, on the forms the code uses."""
        cases = [
            ('util::log::Warn("One line", {{"k", v}});', [("WARN", "One line")]),
            ('util::log::Info(\n      "Split over"\n      " two literals", {});', [("INFO", "Split over two literals")]),
            ('util::log::Error("Quoted \\"word\\"");', [("ERROR", 'Quoted "word"')]),
            ('util::log::Error(failureMessage(kind), {});', []),
            ('util::log::Debug("Skipping x: y", {});', [("DEBUG", "Skipping x: y")]),
        ]
        for code, want in cases:
            with self.subTest(code):
                got = [(m.group(1).upper(), "".join(LITERAL.findall(m.group(2))).encode().decode("unicode_escape"))
                       for m in CALL.finditer(code)]
                self.assertEqual(got, want)
        rows = [("DEBUG", ["Detected ...", "Storing a disk service"]), ("WARN", ["Alert mail deferred"])]
        self.assertTrue(documented("DEBUG", "Detected a filesystem event in request", rows))
        self.assertTrue(documented("DEBUG", "Storing a disk service", rows))
        self.assertFalse(documented("INFO", "Storing a disk service", rows))
        self.assertFalse(documented("WARN", "Alert mail deferred again", rows))


if __name__ == "__main__":
    unittest.main()
