// Makes the next request of one backend command fail with a given error text,
// as the backend would answer it, so that the page's failure paths can be
// seen without breaking the server. Shared by the end-to-end suites.
'use strict';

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

module.exports = { failNextCommand };
