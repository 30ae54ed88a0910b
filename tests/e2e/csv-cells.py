# Reads a CSV text on standard input the way a spreadsheet given either separator
# would, and prints the cells of each reading as JSON: {",": rows, ";": rows}.
import csv
import io
import json
import sys

text = sys.stdin.read()
readings = {}
for delimiter in (",", ";"):
    readings[delimiter] = [row for row in csv.reader(io.StringIO(text, newline=""), delimiter=delimiter)]
json.dump(readings, sys.stdout, ensure_ascii=False)
