document.title = "assets loaded";
