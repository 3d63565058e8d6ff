#!/bin/sh
# A Nautilus script: copy it, under the name the menu shows, into
# ~/.local/share/nautilus/scripts/ ("Scripts" in the file manager's menu).
# Nautilus passes the selected files as arguments; Kestrow sends them as one
# bundle, or hands them to the Kestrow that already runs.
exec kestrow -- "$@"
