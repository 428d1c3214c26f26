"use strict";
// The link every test page keeps with the test's server: reports go out as they happen, and what the test wants
// done comes back through a long poll of /commands, handed to the page's own run_command().

// Reports leave one at a time, so the server sees them in the order they happened.
let reports = Promise.resolve();
function report(record) {
  record.at_ms = performance.now();
  const body = JSON.stringify(record);
  reports = reports.then(() => fetch("/report", {method: "POST", body}).catch(() => {}));
}

async function follow_commands() {
  let next = 0;
  for (;;) {
    let commands = [];
    try {
      const reply = await fetch("/commands?from=" + next);
      if (reply.status === 410) return;  // the test is over
      commands = await reply.json();
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    for (const command of commands) {
      next++;
      try {
        await run_command(command);
      } catch (e) {
        report({type: "error", message: command.type + ": " + e});
      }
    }
  }
}
