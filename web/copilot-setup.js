// Copilot page, setup panel: playbook choice and the speaker stepper. The
// static copilot script reads the chosen values when the call starts.
(function () {
  var setupSpeakerCount = 4;

  window.updateSetupSpeakers = function (delta) {
    var next = setupSpeakerCount + delta;
    if (next < 1 || next > 6) return;
    setupSpeakerCount = next;
    document.getElementById('setup-speaker-count').textContent = String(next);
    document.getElementById('setup-speakers-decrease').disabled = next <= 1;
    document.getElementById('setup-speakers-increase').disabled = next >= 6;
  };

  window.getSetupMaxSpeakers = function () {
    return setupSpeakerCount;
  };

  document.querySelectorAll('input[name="playbook"]').forEach(function (radio) {
    radio.addEventListener('change', function () {
      document.getElementById('call-type').value = radio.dataset.callType || 'discovery';

      // The chosen card stays; the others fold away.
      document.querySelectorAll('.playbook-option').forEach(function (option) {
        var input = option.querySelector('input');
        if (input && input.checked) {
          option.style.maxHeight = '500px';
          option.style.opacity = '1';
          option.style.marginBottom = '0.875rem';
        } else {
          option.style.maxHeight = '0px';
          option.style.opacity = '0';
          option.style.marginBottom = '0';
          option.style.overflow = 'hidden';
        }
      });

      var context = document.getElementById('context-section');
      context.classList.remove('hidden');
      setTimeout(function () {
        context.style.opacity = '1';
        context.style.transform = 'translateY(0)';
        // The next step is Start Call: bring it into view above the footer.
        document.getElementById('start-copilot-btn').scrollIntoView({ block: 'nearest' });
      }, 300);
    });
  });

  document.addEventListener('DOMContentLoaded', function () {
    document.querySelectorAll('.playbook-option').forEach(function (option) {
      option.style.transition = 'all 0.4s cubic-bezier(0.4, 0, 0.2, 1)';
      option.style.maxHeight = '500px';
      option.style.opacity = '1';
    });
  });
})();
