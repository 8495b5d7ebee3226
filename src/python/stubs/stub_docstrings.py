"""Writes the texts of the record classes and their fields into the type stubs.

    stub_docstrings.py STUBS TEXTS OUTPUT

STUBS is the __init__.pyi that nanobind's stub generator made from the module, TEXTS the JSON that
ruvopy_stub_texts prints from the bindings' field tables ({"<class>": {"doc": ..., "fields":
{"<field>": ...}}}). OUTPUT receives the stubs with a docstring under every record class and under
the getter of every field; a docstring the generator wrote there (the module's own) is replaced.
A class or field of TEXTS that the stubs do not declare is an error, so that no text is lost.
"""
import json
import re
import sys
import textwrap

WIDTH = 100
CLASS = re.compile(r"^class (\w+)\b.*:$")
GETTER = re.compile(r"^    def (\w+)\(self\) -> (.+?):( \.\.\.)?$")


def docstring(text, indent):
    """The lines of a docstring at `indent`, wrapped."""
    body = text.replace("\\", "\\\\")
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    lines = textwrap.wrap(body, WIDTH - len(indent) - 6, break_long_words=False, break_on_hyphens=False)
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}'] + [indent + line for line in lines[1:]] + [f'{indent}"""']


def skip_docstring(lines, i):
    """The index after a docstring that starts at line i, or i when none starts there."""
    if i >= len(lines) or not lines[i].lstrip().startswith('"""'):
        return i
    first = lines[i].strip()
    if len(first) >= 6 and first.endswith('"""'):
        return i + 1
    i += 1
    while i < len(lines) and not lines[i].rstrip().endswith('"""'):
        i += 1
    return i + 1


def annotate(stubs, texts):
    lines = stubs.splitlines()
    out = []
    missing = {name: set(entry["fields"]) for name, entry in texts.items()}
    current = None
    i = 0
    while i < len(lines):
        line = lines[i]
        match = CLASS.match(line)
        if match:
            current = match.group(1) if match.group(1) in texts else None
            out.append(line)
            i += 1
            if current is not None:
                out += docstring(texts[current]["doc"], "    ") + [""]
                i = skip_docstring(lines, i)
            continue
        if current is not None and line == "    @property" and i + 1 < len(lines):
            getter = GETTER.match(lines[i + 1])
            if getter and getter.group(1) in texts[current]["fields"]:
                name = getter.group(1)
                out += [line, f"    def {name}(self) -> {getter.group(2)}:"]
                out += docstring(texts[current]["fields"][name], "        ")
                missing[current].discard(name)
                i = i + 2 if getter.group(3) else skip_docstring(lines, i + 2)
                continue
        if line and not line.startswith(" "):
            current = None
        out.append(line)
        i += 1
    absent = [name for name in texts if not any(CLASS.match(l) and CLASS.match(l).group(1) == name for l in lines)]
    unplaced = sorted(f"{c}.{f}" for c, fields in missing.items() if c not in absent for f in fields)
    if absent or unplaced:
        raise SystemExit("stub_docstrings.py: not declared in the stubs: " + ", ".join(absent + unplaced))
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    with open(argv[0], encoding="utf-8") as f:
        stubs = f.read()
    with open(argv[1], encoding="utf-8") as f:
        texts = json.load(f)
    result = annotate(stubs, texts)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(result)


if __name__ == "__main__":
    main(sys.argv[1:])
