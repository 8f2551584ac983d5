// Parts of a page that refresh themselves by polling (hx-get on the element,
// hx-select naming the element itself, outerHTML swap) keep their content
// when an answer cannot replace it. htmx swaps every answer but 204 and 304,
// and an answer without the selected element (an error page, the sign-in
// page, a 5xx) would swap in nothing: the part, and with it the polling,
// would be gone until the page is reloaded. Kept, it polls again.
document.addEventListener('htmx:before:swap', function (event) {
  var ctx = event.detail.ctx;
  var source = ctx.sourceElement;
  if (!source || !source.id || ctx.select !== '#' + source.id) return;
  var status = ctx.response ? ctx.response.status : 0;
  var main = null;
  event.detail.tasks.forEach(function (task) {
    if (task.type === 'main') main = task;
  });
  var replacement = main && main.fragment.querySelector(ctx.select);
  if (status < 200 || status > 299 || !replacement) event.preventDefault();
});
