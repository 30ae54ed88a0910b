// Backend answers made up by the test, so that the page's failure paths can be
// seen without breaking the server. Shared by the end-to-end suites.
'use strict';

// Makes the next request of one backend command fail with a given error text,
// as the backend would answer it.
async function failNextCommand(page, cmd, errorText) {
  let used = false;
  const handler = async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (used || body.cmd !== cmd) return route.continue();
    used = true;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ err: errorText }) });
    await page.unroute('**/ipc', handler);
  };
  await page.route('**/ipc', handler);
}

// Answers given in place of the backend's, by command name, while `body` runs;
// `answers` may change meanwhile.
async function withAnswers(page, answers, body) {
  await page.route('**/ipc', (route) => {
    const answer = answers[JSON.parse(route.request().postData()).cmd];
    if (!answer) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
  });
  try {
    return await body();
  } finally {
    await page.unroute('**/ipc');
  }
}

module.exports = { failNextCommand, withAnswers };
