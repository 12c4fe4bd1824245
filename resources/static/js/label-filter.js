// Quorvane: the label filter of the test case and test sequence lists. Sends the chosen label
// names as the JSON array "filter" and shows the filtered list.
(() => {
    'use strict';
    if (window.QuorvaneLabelFilter) return;

    function filterURL(form) {
        const names = Array.from(form.querySelectorAll('[data-filter-label]:checked'), (box) => box.value);
        const url = new URL(window.location.href);
        url.searchParams.delete('fragment');
        if (names.length) url.searchParams.set('filter', JSON.stringify(names));
        else url.searchParams.delete('filter');
        return url;
    }

    async function show(url) {
        const panel = document.querySelector('[data-tab-panel]');
        if (!panel || !window.Quorvane) {
            window.location.assign(url.toString());
            return;
        }
        if (await window.Quorvane.loadFragment(url.toString(), panel)) {
            history.pushState({ qrvTab: url.toString() }, '', url.toString());
        }
    }

    document.addEventListener('submit', (event) => {
        const form = event.target.closest('[data-label-filter]');
        if (!form) return;
        event.preventDefault();
        show(filterURL(form));
    });
    document.addEventListener('click', (event) => {
        const clear = event.target.closest('[data-filter-clear]');
        if (!clear || event.button !== 0) return;
        event.preventDefault();
        const url = new URL(window.location.href);
        url.searchParams.delete('filter');
        url.searchParams.delete('fragment');
        show(url);
    });

    window.QuorvaneLabelFilter = Object.freeze({ filterURL });
})();
