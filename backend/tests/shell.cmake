# The desktop shell's tests: the GIO opener, the updater and the real program under Xvfb.
if(TARGET praxalo)
  target_link_libraries(shell_opener_test PRIVATE praxalo_opener)
  target_link_libraries(shell_updater_test PRIVATE praxalo_updater)
  target_link_libraries(shell_window_test PRIVATE PkgConfig::SQLITE3)
  # What a test has selected in a window, read back from the X display.
  pkg_check_modules(SHELL_TEST_X11 REQUIRED IMPORTED_TARGET x11)
  target_link_libraries(shell_window_test PRIVATE PkgConfig::SHELL_TEST_X11)
  add_dependencies(shell_window_test praxalo)
  add_dependencies(shell_storage_test praxalo)
  target_compile_definitions(shell_storage_test PRIVATE PRAXALO_BIN="$<TARGET_FILE:praxalo>")
  add_dependencies(shell_install_test praxalo)
  target_compile_definitions(shell_install_test PRIVATE
    PRAXALO_BIN="$<TARGET_FILE:praxalo>"
    PRAXALO_REPO_DIR="${PRAXALO_REPO_DIR}"
    PRAXALO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  target_compile_definitions(shell_window_test PRIVATE
    PRAXALO_BIN="$<TARGET_FILE:praxalo>"
    SHELL_SMOKE_SHOT="${CMAKE_CURRENT_BINARY_DIR}/shell_smoke.png")
endif()
if(TARGET praxalo)
  pkg_check_modules(SHELL_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(shell_updater_test PRIVATE PkgConfig::SHELL_TEST_HTTPLIB)
  # An install in a process of its own, whose peak memory and ending the updater test reads.
  add_executable(shell_updater_client ${CMAKE_CURRENT_SOURCE_DIR}/shell_updater_client.cpp)
  target_link_libraries(shell_updater_client PRIVATE praxalo_updater)
  add_dependencies(shell_updater_test shell_updater_client)
  target_compile_definitions(shell_updater_test PRIVATE UPDATER_CLIENT="$<TARGET_FILE:shell_updater_client>")
  # The window tests lay out their data through the headless server beforehand.
  target_link_libraries(shell_window_test PRIVATE PkgConfig::SHELL_TEST_HTTPLIB)
  add_dependencies(shell_window_test praxalo-headless)
  target_compile_definitions(shell_window_test PRIVATE HEADLESS_BIN="$<TARGET_FILE:praxalo-headless>")
endif()

# shell_bridge_probe: the real shell with a probe page in place of ../src, whose script
# exercises the bridge and reports through the system handler (see shell_window_test).
if(TARGET praxalo)
  set(SHELL_PROBE_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_probe_page)
  file(MAKE_DIRECTORY ${SHELL_PROBE_DIR})
  praxalo_write_if_changed(${SHELL_PROBE_DIR}/index.html [=[<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body>
<h1>Bridge probe</h1>
<iframe id="foreign" src="data:text/html,%3Cscript%3Evar%20b%3DJSON.stringify(%7Bcmd%3A'open_external_url'%2Cargs%3A%7Burl%3A'x-praxalo-probe%3Aiframe%3A1'%7D%7D)%3Btry%7Bwindow.webkit.messageHandlers.praxalo.postMessage(b)%7Dcatch(e)%7B%7Dtry%7Bparent.dispatchEvent(new%20CustomEvent('praxalo-request'%2C%7Bdetail%3AJSON.stringify(%7Bid%3A1%2Cbody%3Ab%7D)%7D))%7Dcatch(e)%7B%7D%3C%2Fscript%3E"></iframe>
<a id="blank" href="https://example.org/blank?q=1+2" target="_blank">blank</a>
<a id="sms" href="sms:+33600000000" target="_blank">sms</a>
<a id="ctrl" href="http://example.org/ctrl">ctrl</a>
<a id="prevented" href="https://example.org/prevented" target="_blank">prevented</a>
<a id="doc-prevented" href="https://example.org/doc-prevented" target="_blank">handled by the page</a>
<a id="upper" href="https://example.org/upper" target="_BLANK">upper</a>
<a id="kelvin" href="https://example.org/kelvin" target="_blan&#x212A;">kelvin sign</a>
<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" usemap="#map" width="10" height="10" alt="">
<map name="map"><area id="area" shape="rect" coords="0,0,10,10" href="https://example.org/area" target="_blank" alt="area"></map>
<svg width="40" height="20"><a id="svg" href="https://example.org/svg" target="_blank"><text id="svg-text" y="15">svg</text></a><a xlink:href="https://example.org/svg-xlink" target="_Blank"><text id="svg-xlink-text" x="20" y="15">x</text></a></svg>
<script>
(async function () {
  var P = window.__PRAXALO__;
  function settle(name, args) {
    return P.core.invoke(name, args).then(function (v) { return { ok: v }; }, function (e) { return { err: e }; });
  }
  function report(tag, value) {
    return P.core.invoke('open_external_url',
      { url: 'x-praxalo-probe:' + tag + ':' + encodeURIComponent(JSON.stringify(value)) });
  }
  var out = {};
  // The page's own storage: read as the previous run left it, then a profile is kept.
  out.storage = localStorage.getItem('praxalo_users');
  if (out.storage === null) localStorage.setItem('praxalo_users', JSON.stringify([{ nom: 'Dr Sonde' }]));
  out.handlerHidden = !(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.praxalo);
  out.secure = window.isSecureContext === true && !!(window.crypto && window.crypto.subtle);
  out.version = await settle('plugin:app|version', {});
  out.appVersion = await P.app.getVersion();
  out.notFound = await settle('open_external_ur', {});
  out.badArg = await settle('open_external_url', { url: 5 });
  out.missingKey = await settle('open_expense_attachment', {});
  out.bytes = await settle('open_external_url', new Uint8Array([1, 2, 3]));
  out.acl = await settle('plugin:window|set_title', { title: 'x' });
  out.scope = await settle('plugin:opener|open_url', { url: 'file:///etc/passwd' });
  // No application of the test's desktop takes SMS links.
  out.sms = await settle('open_external_url', { url: 'sms:+33600000000?body=Rappel%20hebdomadaire' });
  out.errorType = await P.core.invoke('open_external_ur', {}).catch(function (e) { return typeof e; });
  // A save dialog stays open while other commands are served.
  var save = settle('save_text_file', { suggestedName: 'export.csv', contents: 'nom;montant\n' });
  await new Promise(function (r) { setTimeout(r, 300); });
  out.whileDialog = await settle('plugin:app|name', {});
  var t0 = performance.now();
  alert('Bonjour');
  out.alertMs = performance.now() - t0;
  document.getElementById('prevented').addEventListener('click', function (e) { e.preventDefault(); });
  document.getElementById('prevented').click();
  // A page handler on the document runs before anything on the window.
  document.addEventListener('click', function (e) { if (e.target.id === 'doc-prevented') e.preventDefault(); });
  document.getElementById('doc-prevented').click();
  document.getElementById('upper').click();
  document.getElementById('kelvin').click();
  document.getElementById('area').click();
  ['svg-text', 'svg-xlink-text'].forEach(function (id) {
    document.getElementById(id).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  });
  document.getElementById('sms').click();
  document.getElementById('blank').click();
  document.getElementById('ctrl').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
  await new Promise(function (r) { setTimeout(r, 300); });
  await report('first', out);
  await report('save', await save);
  await report('update', await P.updater.check().then(function (u) { return { ok: u }; },
                                                       function (e) { return { err: e }; }));
})();
</script>
</body></html>
]=])
  set(SHELL_PROBE_TABLE ${CMAKE_CURRENT_BINARY_DIR}/shell_probe_assets.cpp)
  add_custom_command(
    OUTPUT ${SHELL_PROBE_TABLE}
    COMMAND pack_assets ${SHELL_PROBE_TABLE} ${SHELL_PROBE_DIR}
    DEPENDS pack_assets ${SHELL_PROBE_DIR}/index.html ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Packing the bridge probe page")
  # Its own page table, linked ahead of the library's, so the library's is never pulled in.
  add_executable(shell_bridge_probe ${PROJECT_SOURCE_DIR}/shell/main.cpp ${SHELL_PROBE_TABLE})
  target_link_libraries(shell_bridge_probe PRIVATE praxalo_shell)
  foreach(test shell_window_test shell_storage_test)
    add_dependencies(${test} shell_bridge_probe)
    target_compile_definitions(${test} PRIVATE PROBE_BIN="$<TARGET_FILE:shell_bridge_probe>")
  endforeach()
endif()
