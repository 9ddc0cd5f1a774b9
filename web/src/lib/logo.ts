// The brand mark as an SVG data URI (the policy allows images only from the app and data:).

const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">
<defs>
<linearGradient id="t" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#26272d"/><stop offset="1" stop-color="#0c0d10"/></linearGradient>
<radialGradient id="g" cx="50" cy="50" r="40" gradientUnits="userSpaceOnUse"><stop offset="0" stop-color="#ff7a3d" stop-opacity=".45"/><stop offset="1" stop-color="#ff7a3d" stop-opacity="0"/></radialGradient>
<linearGradient id="a" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#ff7a3d"/><stop offset="1" stop-color="#ffe2bf"/></linearGradient>
<linearGradient id="b" x1="1" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffb36b"/><stop offset="1" stop-color="#ff7a3d"/></linearGradient>
<radialGradient id="c" cx="50" cy="50" r="11" gradientUnits="userSpaceOnUse"><stop offset="0" stop-color="#ffd2a1"/><stop offset="1" stop-color="#ff7a3d"/></radialGradient>
</defs>
<rect x="2" y="2" width="96" height="96" rx="22.5" fill="url(#t)"/>
<circle cx="50" cy="50" r="40" fill="url(#g)"/>
<path d="M50 21A29 29 0 0 1 78.4 44.2L66.6 46.6A17 17 0 0 0 50 33Z" fill="url(#a)"/>
<path d="M78.4 55.8A29 29 0 0 1 55.8 78.4L53.4 66.6A17 17 0 0 0 66.6 53.4Z" fill="url(#b)"/>
<path d="M44.2 78.4A29 29 0 0 1 21.6 55.8L33.4 53.4A17 17 0 0 0 46.6 66.6Z" fill="url(#a)"/>
<path d="M20.1 43.4A31.5 31.5 0 0 1 43.4 20.1L46.3 32.4A18 18 0 0 0 32.4 46.3Z" fill="url(#b)"/>
<circle cx="50" cy="50" r="11" fill="url(#c)"/>
<circle cx="50" cy="50" r="4.2" fill="#fff4e4"/>
<rect x="2.5" y="2.5" width="95" height="95" rx="22" fill="none" stroke="#fff" stroke-opacity=".14"/>
</svg>`;

export const appLogo = `data:image/svg+xml,${encodeURIComponent(svg)}`;
