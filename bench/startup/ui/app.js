// The page's first script: tells the native side that it runs.
if (window.__MGX__) window.__MGX__.invoke('bench_ready');
else window.webkit.messageHandlers.bench_ready.postMessage('ready');
