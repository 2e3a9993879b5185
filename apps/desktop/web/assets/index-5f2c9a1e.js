// Stand-in for the web interface. The real interface is a prebuilt web
// application made outside this project and embedded as it is; this page
// only lists the pages from the local API so the road from the window to
// the store can be tried end to end.
const app = document.getElementById("app");

function show(text) {
  app.replaceChildren();
  const p = document.createElement("p");
  p.textContent = text;
  app.append(p);
}

async function load() {
  let reply;
  try {
    reply = await fetch("/api/pages", { credentials: "same-origin" });
  } catch (err) {
    show(`The local server cannot be reached: ${err}`);
    return;
  }
  const body = await reply.json().catch(() => null);
  if (!reply.ok) {
    show(body && body.error ? body.error : `The local server answered ${reply.status}`);
    return;
  }
  const runtime = document.querySelector('meta[name="brantle-runtime"]')?.content ?? "desktop";
  const heading = document.createElement("h1");
  heading.textContent = `Pages (${runtime})`;
  const list = document.createElement("ul");
  for (const page of Array.isArray(body) ? body : []) {
    const item = document.createElement("li");
    item.textContent = `${page.icon ? page.icon + " " : ""}${page.title || "Untitled"}`;
    list.append(item);
  }
  if (!list.children.length) {
    const empty = document.createElement("li");
    empty.textContent = "No pages yet.";
    list.append(empty);
  }
  app.replaceChildren(heading, list);
}

// The route the shell moved us to shows in the title (and so in the window's
// title); the shell announces new pages with "brantle:pages-changed".
function showRoute() {
  const route = location.hash.startsWith("#") ? location.hash.slice(1) : "";
  document.title = route ? `Brantle – ${route}` : "Brantle";
}

window.addEventListener("hashchange", showRoute);
window.addEventListener("brantle:pages-changed", load);
showRoute();
load();
