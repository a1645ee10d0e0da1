"""The README's settings table against the code: the keys it lists are the keys of the one
settings table (src/control/settings.cpp, kKeys), no more and no fewer, in the same order.

Environment: TRELVIK_SOURCE_DIR (the source tree; default: two folders up).
"""
import os
import re
import unittest

SOURCE = os.environ.get("TRELVIK_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def code_keys():
    with open(os.path.join(SOURCE, "src", "control", "settings.cpp"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("constexpr Key kKeys[] = {"):]
    table = table[:table.index("\n};")]
    return re.findall(r'^\s*\{"([a-z_]+)",', table, re.M)


def readme_keys():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index("| key | meaning | when absent |")
    keys = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        keys += re.findall(r"`([a-z_]+)`", line.split("|")[1])
    return keys


class SettingsTable(unittest.TestCase):
    def test_readme_lists_the_keys_of_the_settings_table(self):
        code = code_keys()
        self.assertGreater(len(code), 0, "no keys found in the settings table")
        self.assertEqual(readme_keys(), code)


if __name__ == "__main__":
    unittest.main()
