// Fills the start-failure page: texts in the web view's language (Polish or
// English) and the reason from the "error" query parameter. Everything goes
// in as plain text; the page calls nothing.
(function () {
  "use strict";
  var texts = {
    en: {
      failedTitle: "Brantle could not start",
      failedText:
        "The workspace on this computer could not be opened. Your pages are not lost; close Brantle, then open it again.",
      details: "Details",
    },
    pl: {
      failedTitle: "Nie udało się uruchomić Brantle",
      failedText:
        "Nie udało się otworzyć przestrzeni zapisanej na tym komputerze. Twoje strony nie zginęły; zamknij Brantle i otwórz je ponownie.",
      details: "Szczegóły",
    },
  };
  var reported = typeof navigator.language === "string" ? navigator.language.toLowerCase() : "";
  var lang = reported.indexOf("pl") === 0 ? "pl" : "en";
  document.documentElement.lang = lang;

  var nodes = document.querySelectorAll("[data-t]");
  for (var i = 0; i < nodes.length; i++) {
    var key = nodes[i].getAttribute("data-t");
    var text = Object.prototype.hasOwnProperty.call(texts[lang], key) ? texts[lang][key] : texts.en[key];
    nodes[i].textContent = text === undefined ? "" : text;
  }

  // URLSearchParams reads form encoding ("+" is a space) and leaves a broken
  // percent escape as it stands instead of throwing.
  var error = new URLSearchParams(window.location.search).get("error");
  document.getElementById("detail").textContent = error || "";
})();
