document.documentElement.setAttribute("data-module", "loaded");
document.getElementById("root").textContent = "Varnholme — ön yüz henüz derlenmedi";
