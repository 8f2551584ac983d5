// Session-expired page: the backend no longer accepts the key, so drop the
// local sign-in as well. Failures change nothing the user can act on.
fetch('/api/auth/session', { method: 'DELETE' }).catch(function () {});
