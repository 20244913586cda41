// Stand-in for the main page's script: shows that the page reaches the native side.
(() => {
  const mgx = window.__MGX__;
  const byId = (id) => document.getElementById(id);
  byId('btn-min').addEventListener('click', () => mgx.window.minimize());
  byId('btn-close').addEventListener('click', () => mgx.window.close());
  mgx.invoke('get_session').then((s) => {
    byId('session-line').textContent = s.user ? 'SIGNED IN: ' + (s.user.global_name || s.user.username) : 'SIGNED OUT';
  }, (e) => {
    byId('session-line').textContent = 'SESSION: ' + e;
  });
  const status = () => mgx.invoke('server_status').then((st) => {
    byId('server-line').textContent = st.online ? 'ONLINE ' + st.players + '/' + st.max_players : 'OFFLINE';
  }, () => {
    byId('server-line').textContent = 'OFFLINE';
  });
  status();
})();
