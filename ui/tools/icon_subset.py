"""Cuts the Material Icons font of an interface build down to the icons the interface uses.

The font draws an icon from its name through ligatures; the full font holds about 2,200 of them
(125 KiB), of which the screens use a few dozen. The names are collected from the interface's
sources (see ui/README.md, "Icons"):
  - <mat-icon>name</mat-icon> and fontIcon="name" in templates;
  - 'name' satisfies Icon anywhere, for names chosen at run time.
A name the font does not have fails the build, with the file that uses it.

  icon_subset.py SRC_DIR DIST_DIR OUT_NAMES_JSON

Replaces the font file in DIST_DIR in place (its hashed name stays) and writes the sorted list of
names kept to OUT_NAMES_JSON.
"""

import json
import re
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables import otTables

# Names the screens use from the newer Material Symbols set that this font lacks, each drawn with
# the closest icon it has.
ALIASES = {
    "hard_drive": "album",
}

ICON_ELEMENT = re.compile(r"<mat-icon\b[^>]*>(.*?)</mat-icon>", re.S)
FONT_ICON = re.compile(r"\bfontIcon\s*=\s*[\"']([^\"']*)[\"']")
ICON_MARK = re.compile(r"[\"']([^\"']*)[\"']\s+satisfies\s+Icon\b")
NAME = re.compile(r"^[a-z0-9_]+$")


class Failure(Exception):
    pass


def source_files(src: Path):
    for path in sorted(src.rglob("*")):
        relative = path.relative_to(src).as_posix()
        if path.suffix not in (".ts", ".html") or path.name.endswith(".spec.ts"):
            continue
        if relative.startswith("testing/"):
            continue
        yield path


def used_names(src: Path) -> dict[str, str]:
    """Each icon name the sources use, with the first file that uses it."""
    names: dict[str, str] = {}
    faults = []
    for path in source_files(src):
        text = path.read_text(encoding="utf-8")
        where = path.relative_to(src.parent).as_posix()
        found = []
        for content in ICON_ELEMENT.findall(text):
            content = content.strip()
            if "{{" in content:
                continue  # a name chosen at run time: marked with `satisfies Icon` where it is made
            found.append(content)
        found += FONT_ICON.findall(text)
        found += ICON_MARK.findall(text)
        for name in found:
            if not NAME.match(name):
                faults.append(f"{where}: '{name}' is not an icon name")
            names.setdefault(name, where)
    if faults:
        raise Failure("\n".join(faults))
    return names


def ligature_lookups(font: TTFont):
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            table = getattr(table, "ExtSubTable", table)
            if hasattr(table, "ligatures"):
                yield table


def ligature_names(font: TTFont) -> dict[str, str]:
    """Every icon name of the font, with the glyph its ligature draws."""
    letters = {glyph: chr(code) for code, glyph in font.getBestCmap().items()}
    names = {}
    for table in ligature_lookups(font):
        for first, ligatures in table.ligatures.items():
            for ligature in ligatures:
                glyphs = [first, *ligature.Component]
                if all(glyph in letters for glyph in glyphs):
                    names["".join(letters[glyph] for glyph in glyphs)] = ligature.LigGlyph
    return names


def add_aliases(font: TTFont, names: dict[str, str]) -> None:
    """Adds a ligature for each alias the font lacks, drawing the glyph of the icon it stands for."""
    glyph_of = {chr(code): glyph for code, glyph in font.getBestCmap().items()}
    table = next(ligature_lookups(font))
    for alias, target in ALIASES.items():
        if alias in names or target not in names:
            continue
        ligature = otTables.Ligature()
        ligature.Component = [glyph_of[c] for c in alias[1:]]
        ligature.LigGlyph = names[target]
        table.ligatures.setdefault(glyph_of[alias[0]], []).insert(0, ligature)
        names[alias] = names[target]


def keep_only(font: TTFont, kept_glyphs: set[str]) -> None:
    """Drops every ligature that draws another icon, so the subsetter keeps none of them."""
    for table in ligature_lookups(font):
        table.ligatures = {
            first: kept
            for first, ligatures in table.ligatures.items()
            if (kept := [lig for lig in ligatures if lig.LigGlyph in kept_glyphs])
        }


def main(src: Path, dist: Path, names_out: Path) -> None:
    fonts = sorted(dist.rglob("material-icons*.woff2"))
    if len(fonts) != 1:
        raise Failure(f"expected one Material Icons font in {dist}, found {len(fonts)}")
    font_path = fonts[0]
    font = TTFont(font_path)
    available = ligature_names(font)
    add_aliases(font, available)
    wanted = used_names(src)
    unknown = [f"{where}: the icon font has no icon '{name}'"
               for name, where in sorted(wanted.items()) if name not in available]
    if unknown:
        raise Failure("\n".join(unknown))

    kept_glyphs = {available[name] for name in wanted}
    keep_only(font, kept_glyphs)
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes={ord(c) for name in wanted for c in name}, glyphs=kept_glyphs)
    subsetter.subset(font)
    before = font_path.stat().st_size
    font.save(font_path)
    names_out.write_text(json.dumps(sorted(wanted), indent=0) + "\n", encoding="utf-8")
    print(f"Icon font: {len(wanted)} of {len(available)} icons, "
          f"{before} -> {font_path.stat().st_size} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    try:
        main(Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]))
    except Failure as failure:
        sys.exit(f"icon_subset.py: {failure}")
