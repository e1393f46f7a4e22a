// The minimal start page used until the front end is built: it checks that the bridge is
// installed and that one command answers, and reports the result in the page title.
const status = document.getElementById("status");
const bridge = window.__PELQUORA__;
if (!bridge) {
  status.textContent = "The native bridge is not installed.";
  document.title = "pelquora:no-bridge";
} else {
  document.getElementById("transport").textContent = "transport: " + bridge.transport;
  bridge.invoke("cancel_active_job", {}).then(
    (reply) => {
      status.textContent = "Ready. The front end is not built into this program yet.";
      document.title = "pelquora:ready:" + JSON.stringify(reply);
    },
    (error) => {
      status.textContent = "The native side did not answer: " + String(error);
      document.title = "pelquora:error:" + String(error);
    });
}
