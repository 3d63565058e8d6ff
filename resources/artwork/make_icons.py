#!/usr/bin/env python3
"""Writes Kestrow's vector icons into resources/icons/ and the resource list kestrow.qrc.

Every icon is drawn on a 24 by 24 grid so that it is sharp at 24 pixels on the
buttons and still readable at 16 pixels in menus. Run it again after changing a
drawing; the generated files are committed so the build never needs Python.
"""

import pathlib

BLUE = "#1565c0"
LIGHT_BLUE = "#64b5f6"
ORANGE = "#ef6c00"
GREEN = "#2e7d32"
RED = "#c62828"
DARK = "#263238"
GREY = "#607d8b"
WHITE = "#ffffff"
GOLD = "#f9a825"

CLOUD = ("M7 19h11a4.5 4.5 0 0 0 .6-8.96A6 6 0 0 0 7.1 8.5 5.25 5.25 0 0 0 7 19z")


def stroke(color=DARK, width=2):
    return (f'fill="none" stroke="{color}" stroke-width="{width}" '
            'stroke-linecap="round" stroke-linejoin="round"')


ICONS = {
    # Main window buttons.
    "settings-vertical-filled": f"""
  <g {stroke(DARK)}><path d="M6 3v18M12 3v18M18 3v18"/></g>
  <rect x="3.5" y="12" width="5" height="4" rx="1.2" fill="{BLUE}"/>
  <rect x="9.5" y="5" width="5" height="4" rx="1.2" fill="{ORANGE}"/>
  <rect x="15.5" y="14" width="5" height="4" rx="1.2" fill="{BLUE}"/>""",
    "cloud-upload": f"""
  <path d="{CLOUD}" fill="{LIGHT_BLUE}" stroke="{BLUE}" stroke-width="1.5" stroke-linejoin="round"/>
  <g {stroke(WHITE, 2.2)}><path d="M12 17v-7M9 12.5 12 9.5l3 3"/></g>""",
    "cloud-filled-info": f"""
  <path d="{CLOUD}" fill="{BLUE}" stroke="{BLUE}" stroke-width="1.5" stroke-linejoin="round"/>
  <circle cx="12.5" cy="10" r="1.3" fill="{WHITE}"/>
  <path d="M12.5 13v4" {stroke(WHITE, 2.2)}/>""",
    "button-info": f"""
  <circle cx="12" cy="12" r="9.5" fill="{BLUE}"/>
  <circle cx="12" cy="7.5" r="1.4" fill="{WHITE}"/>
  <path d="M12 11v6.5" {stroke(WHITE, 2.4)}/>""",
    "window-hide-show": f"""
  <rect x="3" y="4" width="18" height="14" rx="2" fill="{WHITE}" stroke="{DARK}" stroke-width="1.8"/>
  <path d="M3 8h18" stroke="{DARK}" stroke-width="1.8"/>
  <path d="M8 21h8" {stroke(ORANGE, 2.2)}/>
  <path d="M9 12l3 3 3-3" {stroke(BLUE, 2)}/>""",
    "exit": f"""
  <path d="M13 4H6a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h7" {stroke(DARK)}/>
  <path d="M10 12h11M17.5 8.5 21 12l-3.5 3.5" {stroke(RED, 2.2)}/>""",
    # Settings dialog.
    "english-language": f"""
  <clipPath id="f"><rect x="1" y="4" width="22" height="16" rx="2"/></clipPath>
  <g clip-path="url(#f)">
    <rect x="1" y="4" width="22" height="16" fill="#012169"/>
    <path d="M1 4l22 16M23 4 1 20" stroke="{WHITE}" stroke-width="3.6"/>
    <path d="M1 4l22 16M23 4 1 20" stroke="#c8102e" stroke-width="1.4"/>
    <path d="M12 4v16M1 12h22" stroke="{WHITE}" stroke-width="5"/>
    <path d="M12 4v16M1 12h22" stroke="#c8102e" stroke-width="3"/>
  </g>
  <rect x="1" y="4" width="22" height="16" rx="2" fill="none" stroke="{GREY}" stroke-width=".6"/>""",
    "french-language": f"""
  <clipPath id="f"><rect x="1" y="4" width="22" height="16" rx="2"/></clipPath>
  <g clip-path="url(#f)">
    <rect x="1" y="4" width="7.34" height="16" fill="#002395"/>
    <rect x="8.33" y="4" width="7.34" height="16" fill="{WHITE}"/>
    <rect x="15.66" y="4" width="7.34" height="16" fill="#ed2939"/>
  </g>
  <rect x="1" y="4" width="22" height="16" rx="2" fill="none" stroke="{GREY}" stroke-width=".6"/>""",
    "cloud-storage-with-run-mark": f"""
  <path d="M6 15h9a3.8 3.8 0 0 0 .5-7.55A5 5 0 0 0 6.1 6.2 4.4 4.4 0 0 0 6 15z" fill="{LIGHT_BLUE}"
        stroke="{BLUE}" stroke-width="1.5" stroke-linejoin="round"/>
  <rect x="3" y="17" width="12" height="4" rx="1" fill="{GREY}"/>
  <circle cx="5.5" cy="19" r=".9" fill="{WHITE}"/>
  <circle cx="18" cy="17" r="5.5" fill="{GREEN}"/>
  <path d="M16.5 14.3v5.4l4.2-2.7z" fill="{WHITE}"/>""",
    "help": f"""
  <circle cx="12" cy="12" r="9.5" fill="{BLUE}"/>
  <path d="M9.2 9.3a2.9 2.9 0 1 1 4.2 2.6c-.9.5-1.4 1.1-1.4 2.1v.6" {stroke(WHITE, 2.2)}/>
  <circle cx="12" cy="17.6" r="1.3" fill="{WHITE}"/>""",
    "ok": f"""
  <circle cx="12" cy="12" r="9.5" fill="{GREEN}"/>
  <path d="M7.2 12.4l3.2 3.2 6.4-6.8" {stroke(WHITE, 2.4)}/>""",
    "cancel": f"""
  <circle cx="12" cy="12" r="9.5" fill="{RED}"/>
  <path d="M8.6 8.6l6.8 6.8M15.4 8.6l-6.8 6.8" {stroke(WHITE, 2.4)}/>""",
    # Shared by the other windows.
    "close": f"""
  <rect x="3" y="3" width="18" height="18" rx="3" fill="{GREY}"/>
  <path d="M8.5 8.5l7 7M15.5 8.5l-7 7" {stroke(WHITE, 2.4)}/>""",
    "remove": f"""
  <path d="M4 6.5h16M9.5 6.5V4.5h5v2" {stroke(DARK, 1.8)}/>
  <path d="M6 6.5l1 13.5a1 1 0 0 0 1 .9h8a1 1 0 0 0 1-.9l1-13.5z" fill="{RED}" stroke="{RED}"
        stroke-width="1.2" stroke-linejoin="round"/>
  <path d="M10 10v7.5M14 10v7.5" {stroke(WHITE, 1.6)}/>""",
    "law-book": f"""
  <path d="M5 3.5h12.5a1 1 0 0 1 1 1V19H6.5A1.5 1.5 0 0 0 5 20.5z" fill="{BLUE}" stroke="{BLUE}"
        stroke-width="1.2" stroke-linejoin="round"/>
  <path d="M5 20.5A1.5 1.5 0 0 1 6.5 19h12v2.5H6.5A1.5 1.5 0 0 1 5 20.5z" fill="{WHITE}" stroke="{BLUE}"
        stroke-width="1.2"/>
  <path d="M11.8 6.5v8M9 8.2h5.6M8.2 8.2 7.2 11h2zM15.4 8.2l-1 2.8h2z" {stroke(GOLD, 1.2)}/>
  <path d="M10 14.5h3.6" {stroke(GOLD, 1.4)}/>""",
    "bug": f"""
  <ellipse cx="12" cy="14" rx="5" ry="6.5" fill="{RED}"/>
  <circle cx="12" cy="6.5" r="3" fill="{DARK}"/>
  <path d="M12 8v12.5" stroke="{DARK}" stroke-width="1.2"/>
  <path d="M7 11 3.5 9.5M7 15H3M7.5 18.5 4.5 21M17 11l3.5-1.5M17 15h4M16.5 18.5l3 2.5M10.5 4 9 2M13.5 4 15 2"
        {stroke(DARK, 1.5)}/>""",
    "donate": f"""
  <path d="M12 20.5S3.5 15.2 3.5 9.2A4.6 4.6 0 0 1 12 6.7a4.6 4.6 0 0 1 8.5 2.5c0 6-8.5 11.3-8.5 11.3z"
        fill="{RED}" stroke="{RED}" stroke-width="1.2" stroke-linejoin="round"/>""",
    "libraries": f"""
  <rect x="3" y="4" width="4" height="16" rx=".8" fill="{BLUE}"/>
  <rect x="8" y="6" width="4" height="14" rx=".8" fill="{ORANGE}"/>
  <rect x="13.2" y="5.2" width="4" height="15" rx=".8" fill="{GREEN}" transform="rotate(-14 15.2 20)"/>
  <path d="M2 21h20" {stroke(DARK, 1.6)}/>""",
    "computer": f"""
  <rect x="2.5" y="3.5" width="19" height="13" rx="1.5" fill="{LIGHT_BLUE}" stroke="{DARK}" stroke-width="1.6"/>
  <path d="M9 20.5h6M12 16.5v4" {stroke(DARK, 1.8)}/>""",
    "download": f"""
  <path d="M12 3.5v11M7.5 10 12 14.5l4.5-4.5" {stroke(BLUE, 2.2)}/>
  <path d="M4 15v3.5a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V15" {stroke(DARK, 1.8)}/>""",
    "folder": f"""
  <path d="M3 6.5a1.5 1.5 0 0 1 1.5-1.5h4.8l2 2.2h8.2A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5
           1.5 0 0 1 3 18.5z" fill="{GOLD}" stroke="#f57f17" stroke-width="1.2" stroke-linejoin="round"/>""",
    "web": f"""
  <circle cx="12" cy="12" r="9" fill="none" stroke="{BLUE}" stroke-width="1.8"/>
  <path d="M3 12h18M12 3c3 3.2 3 14.8 0 18M12 3c-3 3.2-3 14.8 0 18" {stroke(BLUE, 1.5)}/>""",
    "kestrow": f"""
  <rect x="1" y="1" width="22" height="22" rx="5" fill="#0d2b5c"/>
  <circle cx="12" cy="12" r="8.2" fill="none" stroke="#1e88e5" stroke-width="1.6" stroke-dasharray="1.6 1.3"/>
  <circle cx="12" cy="12" r="5.4" fill="none" stroke="#64b5f6" stroke-width="1.3" stroke-dasharray="1.2 1"/>
  <circle cx="12" cy="12" r="2.8" fill="#e3f2fd"/>
  <path d="M18.2 4.8 12.2 11M18.2 4.8h-3.6M18.2 4.8v3.6" {stroke(ORANGE, 1.8)}/>""",
}

# Second names under which other windows may look an icon up.
ALIASES = {
    "settings": "settings-vertical-filled",
    "info": "button-info",
    "eula": "law-book",
}


def svg(body):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
            f"{body}\n</svg>\n")


def donate_button():
    # The About box's donate picture: a small pill-shaped button, 74 by 21.
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="74" height="21" viewBox="0 0 74 21">\n'
            f'  <rect x=".5" y=".5" width="73" height="20" rx="10" fill="{GOLD}" stroke="#f57f17"/>\n'
            f'  <path d="M13 16.2S7 12.6 7 8.5A3.1 3.1 0 0 1 13 7a3.1 3.1 0 0 1 6 1.5c0 4.1-6 7.7-6 7.7z"'
            f' fill="{RED}"/>\n'
            f'  <text x="45" y="14.6" font-family="sans-serif" font-size="10.5" font-weight="bold"'
            f' text-anchor="middle" fill="{DARK}">Donate</text>\n</svg>\n')


def main():
    folder = pathlib.Path(__file__).resolve().parent.parent / "icons"
    folder.mkdir(exist_ok=True)
    for name, body in ICONS.items():
        (folder / f"{name}.svg").write_text(svg(body), encoding="ascii")
    (folder / "donate-button.svg").write_text(donate_button(), encoding="ascii")
    (folder.parent / "kestrow.qrc").write_text(qrc(), encoding="ascii")


def qrc():
    # Icons under :/icons/<name>.svg; the two pictures under the names the
    # main window loads them by.
    names = sorted(list(ICONS) + ["donate-button"])
    lines = ["<!DOCTYPE RCC>", '<RCC version="1.0">', '<qresource prefix="/">',
             '    <file alias="KESTROWBLUE">pictures/KestrowBlue.jpg</file>',
             '    <file alias="KESTROWORANGE">pictures/KestrowOrange.jpg</file>']
    for name in names:
        lines.append(f'    <file alias="icons/{name}.svg">icons/{name}.svg</file>')
    for alias, name in sorted(ALIASES.items()):
        assert name in ICONS, alias
        lines.append(f'    <file alias="icons/{alias}.svg">icons/{name}.svg</file>')
    lines += ["</qresource>", "</RCC>", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
