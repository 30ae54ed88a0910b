// Answers in the review as they meet the list's reads and the pointer: a list read
// before an answer and delivered after it never brings the answered card back,
// a double click answers one card only once the next card has moved under the
// pointer, and a second click on a card whose answer is on its way sends a second
// answer; in Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useSuite, enterApp, nextAnswer, quiet, holdReplies, holdCommand } = require('./harness.js');
const { holdRows } = require('./held-rows.js');

const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'] });

// The ambiguity id of each card, in the order shown.
const cardIds = () => suite.app.page.$$eval('#ambiguity-list .ambiguity-card',
  (list) => list.map((c) => Number(c.querySelector('[data-ambiguity-id]').getAttribute('data-ambiguity-id'))));
const resolutions = () => suite.app.calls.filter((c) => c.cmd === 'resolve_ambiguity').map((c) => c.args.ambiguityId);
const waitForCards = (ids) => suite.app.page.waitForFunction((want) =>
  JSON.stringify([...document.querySelectorAll('#ambiguity-list .ambiguity-card')].map((c) =>
    Number(c.querySelector('[data-ambiguity-id]').getAttribute('data-ambiguity-id')))) === JSON.stringify(want), ids);

// The middle of the "Non, nouveau patient" button of the card at `index`.
async function answerPoint(index) {
  const box = await suite.app.page.locator('#ambiguity-list .ambiguity-card').nth(index)
    .locator('button[data-kind="createNewPatient"]').boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

// One press and release of the left button where the pointer is.
async function pointerClick(page, clickCount = 1) {
  await page.mouse.down({ clickCount });
  await page.mouse.up({ clickCount });
}

// Twelve held rows and the review they open at login, once for the suite.
let opened = null;
function reviewOfTwelve() {
  opened = opened || (async () => {
    await holdRows(suite.server, 12, 'proches.pdf');
    await enterApp(suite.app.page);
    await suite.app.page.waitForFunction(() =>
      document.querySelectorAll('#ambiguity-list .ambiguity-card').length === 12);
  })();
  return opened;
}

// A read of the list that the backend answered before the answer was accepted,
// whose reply the page gets late: after the answer's own refresh, or between the
// answer and that refresh (before any newer read).
test('a list read before an answer never shows the answered card again, however late it comes', async () => {
  await reviewOfTwelve();
  const { page } = suite.app;
  for (const late of ['after the refresh', 'before the refresh']) {
    const before = await cardIds();
    const stale = await holdReplies(page, 'get_pending_ambiguities', late === 'after the refresh' ? 1 : 2);
    page.evaluate(() => { praxaloTests.refreshPendingAmbiguities(); });
    await stale.slots[0].reached;

    const resolved = nextAnswer(page, 'resolve_ambiguity');
    const refreshed = nextAnswer(page, 'get_problematic_patients');
    const { x, y } = await answerPoint(0);
    await page.mouse.click(x, y);
    await resolved;
    await waitForCards(before.slice(1));
    if (late === 'after the refresh') {
      await refreshed;
    } else {
      // the answer's own read is held too; the stale one arrives first
      await stale.slots[1].reached;
    }
    const delivered = nextAnswer(page, 'get_pending_ambiguities');
    stale.slots[0].release();
    await delivered;
    await quiet(page);
    assert.deepEqual(await cardIds(), before.slice(1), late);
    assert.equal(await page.textContent('#badge-ambiguites'), String(before.length - 1), late);
    if (late === 'before the refresh') {
      stale.slots[1].release();
      await refreshed;
      await quiet(page);
      assert.deepEqual(await cardIds(), before.slice(1), late + ', then the refresh');
    }
    await stale.stop();
    // the card that took the place of the answered one moved: the pointer leaves it
    await page.mouse.move(5, 5);
  }
});

test('a double click answers the card under the pointer only; the card that moved there takes a click once ' +
  'the pointer moved or after a short while', async () => {
  await reviewOfTwelve();
  const { page } = suite.app;
  const delay = await page.evaluate(() => praxaloTests.DELAI_CLIC_APRES_DEPLACEMENT_MS);
  let ids = await cardIds();
  let { x, y } = await answerPoint(0);
  let sent = resolutions().length;

  // The second click of a double click, once the next card has moved under the pointer.
  await page.mouse.move(x, y);
  let refreshed = nextAnswer(page, 'get_problematic_patients');
  await pointerClick(page);
  await waitForCards(ids.slice(1));
  await pointerClick(page, 2);
  await refreshed;
  await quiet(page);
  assert.deepEqual(resolutions().slice(sent), [ids[0]], 'one answer for a double click');
  assert.deepEqual(await cardIds(), ids.slice(1));

  // The second click coming while the first answer is still on its way: the card
  // has not moved, so it sends a second answer, and each answer brings its own two
  // refreshes. Then the next card has moved under the pointer and takes no click.
  ids = await cardIds();
  sent = resolutions().length;
  const before = suite.app.calls.length;
  const alerts = suite.app.alerts.length;
  const held = await holdCommand(page, 'resolve_ambiguity', (args) => args.ambiguityId === ids[0]);
  await page.mouse.move(x + 1, y);
  await pointerClick(page);
  await held.reached;
  await pointerClick(page, 2);
  await quiet(page);
  assert.deepEqual(resolutions().slice(sent), [ids[0], ids[0]], 'a second click while the answer is on its way');
  assert.deepEqual(await cardIds(), ids, 'the card stays until its answer comes back');
  held.release();
  await waitForCards(ids.slice(1));
  await pointerClick(page);
  await quiet(page);
  await held.stop();
  const after = suite.app.calls.slice(before).map((c) => c.cmd);
  assert.deepEqual(resolutions().slice(sent), [ids[0], ids[0]], 'the card that moved under the pointer took the click');
  for (const cmd of ['get_pending_ambiguities', 'get_problematic_patients']) {
    assert.equal(after.filter((c) => c === cmd).length, 2, cmd + ' after two answers: ' + after.join(', '));
  }
  assert.deepEqual(suite.app.alerts.slice(alerts), [], 'the second answer is no error');

  // Once the short while has passed, a click where the pointer stayed answers the card.
  ids = await cardIds();
  sent = resolutions().length;
  await page.waitForTimeout(delay + 100);
  refreshed = nextAnswer(page, 'get_problematic_patients');
  await pointerClick(page);
  await refreshed;
  assert.deepEqual(resolutions().slice(sent), [ids[0]], 'a click after the short while');
  await waitForCards(ids.slice(1));

  // At once, once the pointer has moved over the card that came under it.
  ids = await cardIds();
  sent = resolutions().length;
  refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.mouse.move(x + 3, y + 2);
  await pointerClick(page);
  await refreshed;
  assert.deepEqual(resolutions().slice(sent), [ids[0]], 'a click once the pointer moved');
  await waitForCards(ids.slice(1));

  // At once, on a card that did not move: the second card is answered, the first
  // stays where it was and takes the next click.
  ids = await cardIds();
  sent = resolutions().length;
  ({ x, y } = await answerPoint(1));
  await page.mouse.move(x, y);
  const moved = nextAnswer(page, 'resolve_ambiguity');
  await pointerClick(page);
  await moved;
  await waitForCards([ids[0], ...ids.slice(2)]);
  ({ x, y } = await answerPoint(0));
  await page.mouse.move(x, y);
  refreshed = nextAnswer(page, 'get_problematic_patients');
  await pointerClick(page);
  await refreshed;
  assert.deepEqual(resolutions().slice(sent), [ids[1], ids[0]], 'a click on a card that stayed in place');

  // And the keyboard at once, on the card that has just come under the pointer.
  ids = await cardIds();
  sent = resolutions().length;
  await page.mouse.move(x + 1, y);
  await pointerClick(page);
  await waitForCards(ids.slice(1));
  await page.focus('#ambiguity-list .ambiguity-card >> nth=0 >> button[data-kind="createNewPatient"]');
  refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.keyboard.press('Enter');
  await refreshed;
  await quiet(page);
  assert.deepEqual(resolutions().slice(sent), [ids[0], ids[1]], 'Return on the card that moved');
});
