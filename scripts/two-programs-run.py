#!/usr/bin/env python3
"""Two praxalo-headless programs on one data directory, for a few minutes.

Both import report files (new ones and ones the other may be importing at the same
moment), answer the same held rows with different patients, undo the newest import,
reset now and then, and add, list and delete expenses. Every reply is checked against
what the program may answer, and after every step of one program the tables are
checked for what must always hold:

- a held session is filed at most once: no two actes share its date and cotation
  under two patients (every file's sessions have dates and cotations of their own);
- every alias, acte, change-log row and held row belongs to an existing import and
  patient; no import is left "in_progress";
- a resolved row records its answer, a pending one none, and no two answers share
  a place in the order of answers.

Usage: scripts/two-programs-run.py [BUILD_DIR] [--seconds N] [--seed S]
Prints the number of operations and of wrong results; exits 1 when any was wrong.
"""
import argparse
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# Errors a program may answer when the other changed the data under it: an item or
# patient gone, nothing to undo. Anything else is a wrong result.
EXPECTED_ERRORS = {
    "Query returned no rows",
    "Aucun import à annuler.",
    "FOREIGN KEY constraint failed",  # a chosen patient that the other program's undo took out
}


class Program:
    def __init__(self, binary, data_dir):
        self.proc = subprocess.Popen([binary, "--data-dir", data_dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"READY (\S+) (\S+)", line)
        if not m:
            raise RuntimeError("no READY line: " + line + self.proc.stderr.read())
        # The printed address carries the token; requests go to its origin.
        address = urllib.parse.urlsplit(m.group(1))
        self.url, self.token = f"{address.scheme}://{address.netloc}", m.group(2)

    def call(self, cmd, args=None):
        body = json.dumps({"cmd": cmd, "args": args or {}}).encode()
        req = urllib.request.Request(self.url + "/ipc", data=body, headers={
            "X-Praxalo-Token": self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read().decode())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def row(date, patient, cotation, fee="16.13", invoice=None):
    return {"date": date, "patientRaw": patient, "trtNumber": "001", "cotation": cotation,
            "invoiceNumber": invoice, "honoraires": fee, "retro": "3.23", "ordonnanceOwner": None}


def report(name, rows):
    return {"rows": rows, "meta": {"fileName": name + ".pdf", "fileHash": "hash-" + name,
                                   "reportVariant": "effectuees", "practitioner": None,
                                   "dateRangeStart": "2024-01-01", "dateRangeEnd": "2024-12-31"}}


KNOWN = ["MARTIN Paul", "DUBOIS Claire", "LEROY Anne", "ROUX Luc"]
# Spellings that resemble a known patient: held for the user.
CLOSE = ["MARTIN Pual", "DUBOIS Clarie", "LEROY Anna", "ROUX Lucc", "MARTEN Paul"]
# Patients that no other name resembles: their rows are never held, so a later file
# may see their sessions again (with another fee: a conflict for the user) without
# the user's answers ever filing one session under two patients.
APART = ["BERNARD Louis", "PETIT Emma"]


class Run:
    def __init__(self, binary, data_dir, seconds, seed):
        self.data_dir = data_dir
        self.deadline = time.monotonic() + seconds
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.ops = 0
        self.wrong = []
        self.file_no = 0
        self.apart_rows = {}  # file number -> its rows of the patients apart
        self.errors = {}      # expected error text -> how often it came
        self.kinds = {}       # operation -> how often it ran
        self.shown = False    # the first session filed twice is shown
        self.programs = [Program(binary, data_dir), Program(binary, data_dir)]
        self.db = sqlite3.connect(os.path.join(data_dir, "praxalo.sqlite"), timeout=30,
                                  isolation_level=None, check_same_thread=False)

    def next_file(self):
        with self.lock:
            self.file_no += 1
            return self.file_no

    def note(self, who, what, reply):
        kind = what.split(" f")[0] if what.startswith("import") else what
        with self.lock:
            self.ops += 1
            self.kinds[kind] = self.kinds.get(kind, 0) + 1
            if "err" in reply:
                if reply["err"] in EXPECTED_ERRORS:
                    self.errors[reply["err"]] = self.errors.get(reply["err"], 0) + 1
                else:
                    self.wrong.append(f"program {who}: {what}: {reply['err']}")

    def wrong_result(self, text):
        with self.lock:
            self.wrong.append(text)

    # A file of its own: known patients' sessions, and held spellings, on dates and
    # cotations no other file uses. Now and then a file that sees an earlier file's
    # sessions of the patients apart again with another fee.
    def new_file(self):
        n = self.next_file()
        with self.lock:
            earlier = list(self.apart_rows.items())
        if earlier and self.rng.random() < 0.25:
            _, rows = self.rng.choice(earlier)
            return "f%d" % n, [dict(r, honoraires="20.00") for r in rows]
        names = self.rng.sample(KNOWN, 2) + self.rng.sample(CLOSE, 2) + [self.rng.choice(APART)]
        rows = [row(f"2024-{1 + n % 12:02d}-{1 + i:02d}", name, f"AMK {n}") for i, name in enumerate(names)]
        with self.lock:
            self.apart_rows[n] = rows[4:]
        return "f%d" % n, rows

    def step(self, who):
        p = self.programs[who]
        r = self.rng.random()
        if r < 0.30:
            name, rows = self.new_file()
            args = report(name, rows)
            reply = p.call("import_pdf_report", args)
            self.note(who, "import " + name, reply)
            # The same file, by the other program at once: imported once, the second
            # answer says so.
            if "ok" in reply and self.rng.random() < 0.3:
                again = self.programs[1 - who].call("import_pdf_report", args)
                self.note(1 - who, "import again " + name, again)
                # Imported once: the same import, unless the other program undid or
                # reset it in between (an id never comes back).
                if "ok" in again:
                    first_id, again_id = reply["ok"]["importId"], again["ok"]["importId"]
                    with self.lock:
                        first_there = self.db.execute("SELECT count(*) FROM import_batches WHERE id = ?",
                                                      (first_id,)).fetchone()[0]
                    if again["ok"]["alreadyImported"] != (again_id == first_id) or (again_id != first_id and
                                                                                    first_there):
                        self.wrong_result(f"program {1 - who}: {name} imported twice")
        elif r < 0.70:
            pending = p.call("get_pending_ambiguities")
            self.note(who, "list", pending)
            items = pending.get("ok") or []
            if not items:
                return
            # Both programs often take the oldest item: answers of the same item meet.
            item = items[0] if self.rng.random() < 0.5 else self.rng.choice(items)
            patients = [c["patientId"] for c in item.get("candidatePatients") or []] or [None]
            choice = self.rng.choice(patients)
            if item["ambiguityType"] == "fuzzy_patient_match":
                kinds = [{"kind": "createNewPatient"}, {"kind": "skipRow"}]
                if choice is not None:
                    kinds.append({"kind": "useExistingPatient", "patientId": choice})
            else:
                kinds = [{"kind": "keepOldValue"}, {"kind": "useNewValue"}, {"kind": "skipRow"}]
            resolution = self.rng.choice(kinds)
            answered = p.call("resolve_ambiguity", {"ambiguityId": item["id"], "resolution": resolution})
            self.note(who, "answer", answered)
            # The foreign-key error is the answer for a chosen patient that is gone;
            # it is wrong when that patient is still there.
            if answered.get("err") == "FOREIGN KEY constraint failed":
                chosen = resolution.get("patientId")
                with self.lock:
                    there = chosen is not None and self.db.execute(
                        "SELECT count(*) FROM patients WHERE id = ?", (chosen,)).fetchone()[0]
                if chosen is None or there:
                    self.wrong_result(f"program {who}: answer {resolution} to item {item['id']}: foreign-key error")
        elif r < 0.85:
            self.note(who, "undo", p.call("undo_last_import"))
        elif r < 0.87:
            self.note(who, "reset", p.call("reset_database"))
        else:
            owner = "Dr %d" % who
            added = p.call("add_expense", {"ownerName": owner, "label": "Loyer", "amountCents": 50000,
                                           "isFixed": True, "incurredOn": "2024-03-01", "category": "loyer",
                                           "recurrence": None})
            self.note(who, "add expense", added)
            listed = p.call("list_expenses", {"ownerName": owner})
            self.note(who, "list expenses", listed)
            if "ok" in added:
                ids = [e["id"] for e in listed.get("ok", [])]
                if added["ok"] not in ids:
                    self.wrong_result(f"program {who}: expense {added['ok']} not listed")
                self.note(who, "delete expense", p.call("delete_expense", {"expenseId": added["ok"]}))
        self.check_tables(who)

    def check_tables(self, who):
        q = lambda sql: self.db.execute(sql).fetchone()[0]
        checks = {
            "a session filed twice":
                "SELECT count(*) FROM (SELECT acte_date, cotation FROM actes GROUP BY acte_date, cotation "
                "HAVING count(*) > 1)",
            "an alias of a missing patient or import":
                "SELECT count(*) FROM patient_aliases WHERE patient_id NOT IN (SELECT id FROM patients) "
                "OR (source_import_id IS NOT NULL AND source_import_id NOT IN (SELECT id FROM import_batches))",
            "an acte of a missing patient or import":
                "SELECT count(*) FROM actes WHERE patient_id NOT IN (SELECT id FROM patients) OR "
                "first_seen_import_id NOT IN (SELECT id FROM import_batches) OR "
                "last_updated_import_id NOT IN (SELECT id FROM import_batches)",
            "a held row of a missing import":
                "SELECT count(*) FROM pending_ambiguities WHERE import_id NOT IN (SELECT id FROM import_batches)",
            "an import left in progress": "SELECT count(*) FROM import_batches WHERE status = 'in_progress'",
            "a resolved row without its answer, or a pending one with one":
                "SELECT count(*) FROM pending_ambiguities WHERE (status = 'resolved') != (answer_seq IS NOT NULL)",
            "two answers at one place": "SELECT count(*) FROM (SELECT answer_seq FROM pending_ambiguities WHERE "
                                        "answer_seq IS NOT NULL GROUP BY answer_seq HAVING count(*) > 1)",
        }
        with self.lock:
            self.db.execute("BEGIN")
            try:
                for what, sql in checks.items():
                    if q(sql) != 0:
                        self.wrong.append(f"after a step of program {who}: {what}")
                        if what == "a session filed twice" and not self.shown:
                            self.shown = True
                            for r in self.db.execute(
                                    "SELECT a.*, p.canonical_name FROM actes a JOIN patients p ON p.id = a.patient_id "
                                    "WHERE (acte_date, cotation) IN (SELECT acte_date, cotation FROM actes GROUP BY "
                                    "acte_date, cotation HAVING count(*) > 1)"):
                                self.wrong.append("    acte " + repr(r))
            finally:
                self.db.execute("COMMIT")

    def worker(self, who):
        while time.monotonic() < self.deadline:
            try:
                self.step(who)
            except Exception as e:  # a program that stopped answering is a wrong result
                self.wrong_result(f"program {who}: {e!r}")
                return

    def run(self):
        threads = [threading.Thread(target=self.worker, args=(w,)) for w in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for p in self.programs:
            p.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    binary = os.path.join(a.build_dir, "shell", "headless", "praxalo-headless")
    with tempfile.TemporaryDirectory() as d:
        data_dir = os.path.join(d, "fr.praxalo.desktop")
        run = Run(binary, data_dir, a.seconds, a.seed)
        run.run()
        print(f"operations: {run.ops}, wrong results: {len(run.wrong)}")
        print("  " + ", ".join(f"{kind}: {n}" for kind, n in sorted(run.kinds.items())))
        for text, n in sorted(run.errors.items()):
            print(f"  expected error {text!r}: {n}")
        for w in run.wrong[:20]:
            print("  " + w)
        sys.exit(1 if run.wrong else 0)


if __name__ == "__main__":
    main()
