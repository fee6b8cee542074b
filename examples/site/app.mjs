// Loaded as a module script: browsers run one only when it is served with a JavaScript type.
const line = document.getElementById("module");
line.textContent = `Module script loaded from ${location.host}.`;
line.dataset.loaded = "yes";
